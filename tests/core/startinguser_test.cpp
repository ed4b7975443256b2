// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/startinguser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/files.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// As pkexec starts the program: root, with the user's number in PKEXEC_UID.
class StartedThroughPkexec : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "pkexec starts the program as root; this test runs as a user";
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        user = {nobody->pw_uid, nobody->pw_gid};
        ::setenv("PKEXEC_UID", std::to_string(user.uid).c_str(), 1);
        fs::create_directories(usersFolder);
        ASSERT_EQ(::chown(usersFolder.c_str(), user.uid, user.gid), 0);
        fs::create_directories(rootsFolder);
    }
    void TearDown() override { ::unsetenv("PKEXEC_UID"); }

    static std::pair<uid_t, gid_t> OwnerOf(const fs::path& path)
    {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return {status.st_uid, status.st_gid};
    }

    TStartingUser user;
    test::TempDir temp;
    fs::path usersFolder = temp / "home";
    fs::path rootsFolder = temp / "root";
};

TEST_F(StartedThroughPkexec, WhatIsMadeInTheUsersFoldersBelongsToThem)
{
    const std::function<bool(const std::string&)> makers[] = {
        [](const std::string& path) { return CreateDirUNC(path); },
        [](const std::string& path) { return ForceDirectoriesUNC(path + "/inner/deepest"); },
        [](const std::string& path) { return FileCloseUNC(FileCreateUNC(path)), FileExistsUNC(path); },
        [](const std::string& path) { return FileCloseUNC(FileCreateNewUNC(path)), FileExistsUNC(path); },
        [](const std::string& path) { return FileCloseUNC(FileCreateUnbufferedUNC(path)), FileExistsUNC(path); },
        [](const std::string& path) { return ReplaceFileWhole(path, "a report") == 0; },
        [](const std::string& path) { return TFileStreamUNC(path, fmCreate).Handle() >= 0; },
    };
    const std::pair<uid_t, gid_t> users{user.uid, user.gid};
    const std::pair<uid_t, gid_t> roots{0, 0};
    for (size_t i = 0; i < std::size(makers); ++i) {
        const fs::path forUser = usersFolder / ("made" + std::to_string(i));
        const fs::path forRoot = rootsFolder / ("made" + std::to_string(i));
        ASSERT_TRUE(makers[i](forUser.string())) << i;
        ASSERT_TRUE(makers[i](forRoot.string())) << i;
        EXPECT_EQ(OwnerOf(forUser), users) << i << ": made in the user's folder";
        EXPECT_EQ(OwnerOf(forRoot), roots) << i << ": root's own folders stay root's";
    }
    EXPECT_EQ(OwnerOf(usersFolder / "made1" / "inner" / "deepest"), users) << "every folder of the chain";
}

TEST_F(StartedThroughPkexec, OnlyANamedUserOtherThanRootIsTheStartingUser)
{
    ASSERT_TRUE(StartingUser());
    EXPECT_EQ(StartingUser()->uid, user.uid);
    EXPECT_EQ(StartingUser()->gid, user.gid) << "the user's own group";
    for (const char* value : {"0", "", "65534x", "-1", "4000000000"}) {
        ::setenv("PKEXEC_UID", value, 1);
        EXPECT_FALSE(StartingUser()) << '"' << value << '"';
    }
    ::unsetenv("PKEXEC_UID");
    EXPECT_FALSE(StartingUser());
    ASSERT_TRUE(CreateDirUNC((usersFolder / "plain").string()));
    EXPECT_EQ(OwnerOf(usersFolder / "plain").first, 0u) << "started as root without pkexec, root's";
}

}  // namespace
}  // namespace vestrel
