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
    // Prepares one folder owned by the user and one left to root. Skipping here keeps the test
    // body from running, while TearDown still runs. The user's numbers must be known before the
    // environment variable is set and the folder is handed over.
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "pkexec starts the program as root; this test runs as a user";
        if (!madeUser.made()) GTEST_SKIP() << madeUser.error();
        user = {madeUser.uid(), madeUser.gid()};
        ::setenv("PKEXEC_UID", std::to_string(user.uid).c_str(), 1);
        fs::create_directories(usersFolder);
        ASSERT_EQ(::chown(usersFolder.c_str(), user.uid, user.gid), 0);
        fs::create_directories(rootsFolder);
    }
    // The environment belongs to the whole process, so a variable left behind would give later
    // tests a starting user.
    void TearDown() override { ::unsetenv("PKEXEC_UID"); }

    // Uses lstat, so for a symbolic link it reports the owner of the link and not of its target.
    static std::pair<uid_t, gid_t> OwnerOf(const fs::path& path)
    {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return {status.st_uid, status.st_gid};
    }

    // Members are destroyed in reverse order, so the temporary folder goes before the user who
    // owns files in it.
    test::TTestUser madeUser;
    TStartingUser user;
    test::TempDir temp;
    // Both paths are built from temp, which must stay declared above them.
    fs::path usersFolder = temp / "home";
    fs::path rootsFolder = temp / "root";
};

TEST_F(StartedThroughPkexec, WhatIsMadeInTheUsersFoldersBelongsToThem)
{
    // Each maker answers true on success so that one loop can run them all. In the file makers the
    // comma operator closes the handle first and then gives the result of the existence check.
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
        // The number in the name is the position in makers: made1 comes from ForceDirectoriesUNC,
        // and the check after the loop relies on that, so moving the entries breaks it.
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
    // The refused values are root's number, an empty text, trailing letters, a negative number and
    // a well-formed number that no account is expected to have. The loop needs StartingUser to
    // read the environment anew at each call.
    for (const char* value : {"0", "", "65534x", "-1", "4000000000"}) {
        ::setenv("PKEXEC_UID", value, 1);
        EXPECT_FALSE(StartingUser()) << '"' << value << '"';
    }
    ::unsetenv("PKEXEC_UID");
    EXPECT_FALSE(StartingUser());
    // The parent folder still belongs to the user, so its owner alone must not decide who gets the
    // new folder.
    ASSERT_TRUE(CreateDirUNC((usersFolder / "plain").string()));
    EXPECT_EQ(OwnerOf(usersFolder / "plain").first, 0u) << "started as root without pkexec, root's";
}

// A user who may start the program through pkexec plants, in their own
// folder, a link or a hard link to a file of root's at the name the program
// is about to write: that file keeps its bytes, mode and owner.
TEST_F(StartedThroughPkexec, ALinkOrHardLinkPlantedAtTheNameLeavesWhatItLeadsToAlone)
{
    const fs::path secret = rootsFolder / "secret";
    const std::string secretBytes = "root's own bytes";
    test::WriteWholeFile(secret, secretBytes);
    // The narrow mode makes a followed link visible: the permissions writer asks for 0666, which
    // would differ from 0600.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    struct TWriter {
        const char* name;
        std::function<void(const std::string&)> write;
        bool makesTheName;  // the name holds a new file of the user's afterwards
        bool setter;        // works on what the name is, so a hard link is the file itself
    };
    const auto writeThrough = [](THandle fd) {
        // A writer may refuse the planted name and give a negative handle, which is an accepted
        // outcome. The result of the write is dropped because the checks look at the secret
        // itself.
        if (fd >= 0) static_cast<void>(::write(fd, "written", 7));
        FileCloseUNC(fd);
    };
    const TWriter writers[] = {
        {"create", [&](const std::string& p) { writeThrough(FileCreateUNC(p)); }, true, false},
        {"create new", [&](const std::string& p) { writeThrough(FileCreateNewUNC(p)); }, false, false},
        {"unbuffered", [&](const std::string& p) { writeThrough(FileCreateUnbufferedUNC(p)); }, true, false},
        {"replace whole", [](const std::string& p) { ReplaceFileWhole(p, "a report"); }, true, false},
        // As an image is made: apart, checked, then put in place.
        {"checked then placed",
         [&](const std::string& p) {
             // Nothing appears at the name until Commit; the probe entry below leaves it out, so
             // there the planted link stays.
             TNewFileUNC made(p);
             static_cast<void>(::write(made.Handle(), "image", 5));
             made.Commit();
         },
         true, false},
        // As the clean-up's test file is made: apart, never placed.
        {"probe", [](const std::string& p) { static_cast<void>(TNewFileUNC(p).valid()); }, false, false},
        {"stream", [](const std::string& p) { TFileStreamUNC(p, fmCreate).Write("written", 7); }, true, false},
        {"append", [&](const std::string& p) { writeThrough(FileOpenUNC(p, fmOpenReadWrite)); }, false, false},
        {"folder", [](const std::string& p) { CreateDirUNC(p); }, false, false},
        {"permissions", [](const std::string& p) { SetFileACLUnix(p, 0666); }, false, true},
        {"read-only", [](const std::string& p) { FileSetAttrUNC(p, faReadOnly); }, false, true},
        {"dates", [](const std::string& p) { SetFileDateUnix(p, 1000000000, 0, 1000000000); }, false, true},
    };
    // Taken once for all writers, since none of them may change the file; damage done by one would
    // also fail the rounds after it.
    struct stat before {};
    ASSERT_EQ(::stat(secret.c_str(), &before), 0);
    for (const TWriter& writer : writers) {
        for (const bool hard : {false, true}) {
            // A hard link is the same inode as the secret, so setting a mode or date through it
            // changes the secret by definition.
            if (hard && writer.setter) continue;
            SCOPED_TRACE(std::string(writer.name) + (hard ? ", hard link" : ", link"));
            // Writer and kind are both in the name, as in "append.hard", so no round meets what an
            // earlier one left.
            const fs::path planted = usersFolder / (std::string(writer.name) + (hard ? ".hard" : ".link"));
            // A hard link cannot cross file systems; both folders lie under the same temporary
            // folder.
            if (hard) ASSERT_EQ(::link(secret.c_str(), planted.c_str()), 0);
            else ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
            writer.write(planted.string());
            struct stat after {};
            ASSERT_EQ(::stat(secret.c_str(), &after), 0);
            EXPECT_EQ(test::ReadWholeFile(secret), secretBytes);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, 0u);
            EXPECT_EQ(after.st_gid, 0u);
            EXPECT_EQ(after.st_mtime, before.st_mtime);
            struct stat named {};
            // The secret was examined by its own path; lstat now looks at the planted name without
            // following it.
            ASSERT_EQ(::lstat(planted.c_str(), &named), 0);
            if (writer.makesTheName) {
                EXPECT_TRUE(S_ISREG(named.st_mode));
                // A different inode proves that the name was given a new file; a hard link written
                // in place would still show the secret's number.
                EXPECT_NE(named.st_ino, before.st_ino);
                EXPECT_EQ(named.st_uid, user.uid) << "what the program made is the user's";
            }
        }
    }
    // Nothing the program made on the way is left beside the names.
    for (const auto& entry : fs::directory_iterator(usersFolder))
        EXPECT_EQ(entry.path().filename().string().rfind(".vestrel-", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vestrel
