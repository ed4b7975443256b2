// SPDX-License-Identifier: GPL-3.0-or-later
// The scan session: the folder and the file name of the session database
// file that the program's main routine keeps from start to exit.
#pragma once

#include <memory>
#include <string>

namespace vestrel {

// Whatever database a session opens; the session owns it.
class TSessionDatabase {
public:
    virtual ~TSessionDatabase() = default;
};

class TDBSession {
public:
    // In the data-write folder of the database kind (created when missing).
    TDBSession();
    // In the given folder.
    explicit TDBSession(std::string folder);
    ~TDBSession();
    TDBSession(const TDBSession&) = delete;
    TDBSession& operator=(const TDBSession&) = delete;

    // A new name from the current date and time, safe as a file name.
    void makeFileName();
    void CloseDatabase();

    std::string folder;
    std::string fileName;
    bool enabled = true;
    // The open session database, nil while none is open; CloseDatabase frees it.
    std::unique_ptr<TSessionDatabase> database;
};

}  // namespace vestrel
