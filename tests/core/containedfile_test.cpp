// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/containedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

using TVerdict = TContainedFile::TVerdict;

// What was accepted is what is opened: a link, a pipe or another file put
// in its place after the check is not opened as it.
TEST(ContainedFileTest, OpensOnlyTheFileItAccepted)
{
    TempDir dir;
    fs::create_directories(dir / "disk" / "sub");
    WriteWholeFile(dir / "disk" / "sub" / "extent.img", "extent bytes");
    WriteWholeFile(dir / "secret", "not for the disk");
    // This file is never created. It only supplies the folder that names are taken from and must
    // stay within.
    const std::string naming = (dir / "disk" / "disk.vmdk").string();
    const fs::path extent = dir / "disk" / "sub" / "extent.img";

    const TContainedFile kept = TContainedFile::resolve(naming, "sub/extent.img");
    ASSERT_EQ(kept.verdict(), TVerdict::Accepted);
    // Compared in canonical form, because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(kept.path(), fs::canonical(extent).string());
    const THandle handle = kept.open();
    ASSERT_NE(handle, INVALID_HANDLE_UNC);
    char bytes[6] = {};
    EXPECT_EQ(::pread(handle, bytes, 6, 0), 6);
    EXPECT_EQ(std::string(bytes, 6), "extent");
    FileCloseUNC(handle);

    struct TSwap {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing and get both
        // paths as arguments.
        void (*put)(const fs::path& extent, const fs::path& secret);
    };
    for (const TSwap& swap : {
             TSwap{"a link to a file outside",
                   [](const fs::path& e, const fs::path& s) { fs::remove(e), fs::create_symlink(s, e); }},
             TSwap{"another file", [](const fs::path& e, const fs::path& s) { fs::remove(e), fs::copy_file(s, e); }},
             TSwap{"a pipe", [](const fs::path& e, const fs::path&) { fs::remove(e), ::mkfifo(e.c_str(), 0600); }},
         }) {
        SCOPED_TRACE(swap.what);
        // Each round needs a regular file again. Writing straight to the extent would follow the
        // link of an earlier round into the secret file, or hang on a pipe; renaming a new file
        // over it replaces the name itself, whatever stands there.
        WriteWholeFile(dir / "disk" / "sub" / "fresh.img", "extent bytes");
        fs::rename(dir / "disk" / "sub" / "fresh.img", extent);
        const TContainedFile checked = TContainedFile::resolve(naming, "sub/extent.img");
        ASSERT_TRUE(checked.accepted());
        // The swap falls between the check and the opening, the gap this test is about.
        swap.put(extent, dir / "secret");
        // The pipe has no writer, so an ordinary blocking open for reading would never return
        // here.
        EXPECT_EQ(checked.open(), INVALID_HANDLE_UNC);
    }
}

TEST(ContainedFileTest, NamesAreJudgedByWhereTheyLead)
{
    TempDir dir;
    fs::create_directories(dir / "disk" / "folder");
    WriteWholeFile(dir / "disk" / "inside.img", "x");
    WriteWholeFile(dir / "outside.img", "x");
    // The target is relative and is looked up from the folder of the link, so it stays inside.
    fs::create_symlink("inside.img", dir / "disk" / "near-link.img");
    fs::create_symlink(dir / "outside.img", dir / "disk" / "far-link.img");
    const std::string naming = (dir / "disk" / "disk.vmdk").string();
    struct TCase {
        std::string name;
        TVerdict verdict;
    };
    // A link is judged by its target, but the form of the name counts too: "folder/../inside.img"
    // and the absolute path both lead to a file inside and are still refused. An empty name is
    // missing, whereas "." names the folder itself and is not a regular file.
    for (const TCase& c : {TCase{"inside.img", TVerdict::Accepted}, TCase{"./inside.img", TVerdict::Accepted},
                           TCase{"near-link.img", TVerdict::Accepted}, TCase{"gone.img", TVerdict::Missing},
                           TCase{"", TVerdict::Missing}, TCase{"far-link.img", TVerdict::OutsideFolder},
                           TCase{"../outside.img", TVerdict::OutsideFolder},
                           TCase{"folder/../inside.img", TVerdict::OutsideFolder},
                           TCase{(dir / "disk" / "inside.img").string(), TVerdict::OutsideFolder},
                           TCase{"folder", TVerdict::NotRegular}, TCase{".", TVerdict::NotRegular}}) {
        SCOPED_TRACE(c.name);
        const TContainedFile file = TContainedFile::resolve(naming, c.name);
        EXPECT_EQ(file.verdict(), c.verdict);
        EXPECT_EQ(file.name(), c.name);
        // Missing is a third outcome, neither accepted nor refused.
        EXPECT_EQ(file.refused(), c.verdict == TVerdict::OutsideFolder || c.verdict == TVerdict::NotRegular);
        // Opening is tried for every verdict, since a file that was not accepted must yield the
        // invalid handle.
        const THandle handle = file.open();
        EXPECT_EQ(handle != INVALID_HANDLE_UNC, c.verdict == TVerdict::Accepted);
        FileCloseUNC(handle);
    }
}

}  // namespace
}  // namespace vestrel::test
