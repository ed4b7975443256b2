// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of the folder report, as HTML table rows or as fixed-width text:
// the head, a folder's heading with its column row, a file's row, the
// separator between a folder's files and its subfolders, and the tail. Every
// text put into the HTML form is escaped, and no name can break a row of
// either form. TRecovery::doCreateFolderReport writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vestrel {

class TRecovery;
class TVolumeItem;

class TFolderReportFormat {
public:
    // The column titles and the other texts are translated once, here.
    TFolderReportFormat(TRecovery& engine, bool asHTML);

    bool asHTML() const noexcept { return asHTML_; }
    std::string head(const std::string& title) const;
    // A deleted folder or file is marked so in its heading or type column,
    // a damaged file in its type column with the window's mark.
    std::string folderHeading(const std::string& folderName, bool deleted = false) const;
    // The column row alone, above files that lie in no folder.
    std::string columnHeading() const;
    std::string fileRow(TVolumeItem& item) const;
    std::string separator() const;
    std::string tail(bool cancelled, const std::string& footer) const;

private:
    std::string text(const std::string& value) const;
    const std::string& dateText(uint32_t modified) const;

    TRecovery& engine_;
    bool asHTML_;
    std::string contentOfFolder_;
    std::string columnRow_;
    std::string fileType_;
    std::string deletedFileType_;
    std::string deletedMark_;
    std::string notAvailable_;
    std::string cancelLine_;
    mutable std::optional<uint32_t> lastDate_;
    mutable std::string lastDateText_;
};

}  // namespace vestrel
