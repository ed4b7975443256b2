// SPDX-License-Identifier: GPL-3.0-or-later
// The SMART attribute list: a text file that names and describes each SMART
// attribute id, read once into a table shared by the SMART window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

struct TSmartAttrType {
    int32_t fi = 0;         // highlight level: above 0 is marked
    int32_t id = 0;         // SMART attribute id
    std::string name;
    int32_t direction = 0;  // 1 higher is better ("h..."), 2 lower ("l..."), 0 neither ("n...")
    std::string description;
};

// The loaded table; only its first smartAttrsCount entries are valid.
extern std::vector<TSmartAttrType> smartAttrs;
extern int32_t smartAttrsCount;

// One line of the list: "(v:194;n:'Temperature';b:n;fi:0;d:'Drive temperature')".
// False for a line that makes no entry (blank, or a ";" comment).
bool ParseSmartAttrLine(std::string_view line, TSmartAttrType& entry);

// Reads the list named by the setting smart/dbfile (default "smart/smart.db"
// beside the program, path variables expanded) into the table.
void ReadsmartAttrsListFromFile();
// The same from a given file.
void ReadsmartAttrsListFromPath(const std::string& path);

// The entry of the id; nullptr while no list is loaded or when the list
// does not name the id.
const TSmartAttrType* GetSmartAttrEntry(int32_t id);

}  // namespace vestrel
