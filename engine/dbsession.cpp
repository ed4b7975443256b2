// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/dbsession.h"

#include <ctime>
#include <utility>

#include "core/files.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"

namespace vestrel {

namespace {

// Names the session's database file from the current time and holds the open database until it is
// closed. Both constructors end in makeFileName, and the destructor closes a database that is
// still open.
constexpr const char* kFileNameKey = "dbsession_defaultfilename";

// The current date and time in the locale's short date and long time form.
std::string NowStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, length);
}

}  // namespace

TDBSession::TDBSession() : TDBSession(GetAllowedDataWritePath(dwptDatabase)) {}

TDBSession::TDBSession(std::string folder) : folder(std::move(folder))
{
    makeFileName();
}

TDBSession::~TDBSession()
{
    CloseDatabase();
}

void TDBSession::makeFileName()
{
    const std::string stamp = NowStamp();
    // When tr answers the key itself, there is no translation and the English pattern is used. The
    // stamp may carry slashes or colons, so the result goes through MakeValidFileName.
    std::string name = tr(kFileNameKey) == kFileNameKey ? Format("scan session %s.fdb", stamp)
                                                        : trFmt(kFileNameKey, stamp);
    fileName = MakeValidFileName(name);
}

void TDBSession::CloseDatabase()
{
    Log(TLogLevel::Info, "CloseDatabase");
    database.reset();
}

}  // namespace vestrel
