// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/filetimes.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Walks the text one character at a time and checks byte structure only: a lead byte, then the
// number of continuation bytes it announces. That is enough to notice a character cut in half,
// which is what the name and wrapping tests need. An empty text is valid.
bool IsValidUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte in lead position, such as
        // 0xA4, matches none of them and gives 0.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        // The second condition catches a character cut off at the end of the text and keeps the
        // loop below from reading past it.
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

std::string Repeat(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(FileNames, HostileNamesBecomeOneComponentInsideTheFolder)
{
    test::TempDir dir;
    // Made canonical once, because the parent of each created file is compared with it below and
    // the temporary folder may itself be reached through a link.
    const fs::path destination = fs::canonical(dir.path());
    // The names with a zero byte are built with an explicit length, since a plain literal would
    // end at that byte and the case would be lost.
    const std::vector<std::string> hostile = {
        "..",
        ".",
        "",
        "a/../../b",
        "/etc/passwd",
        std::string("a\0b", 3),
        std::string("\0", 1),
        Repeat("\xC3\xA4", 150),              // 300 bytes of two-byte characters
        Repeat("\xE2\x82\xAC", 100) + ".jpg",  // 304 bytes of three-byte characters and an extension
        Repeat("x", 254) + "\xF0\x9F\x98\x80",  // a four-byte character across the limit
        "..\\..\\windows",
        "a/b:c?.txt",
    };
    // Holds the final path of each name. A path used twice would leave the set smaller than the
    // list, so the size check at the end proves that no two names ended in the same file.
    std::set<std::string> made;
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name.size());
        const std::string valid = MakeValidFileName(name);
        EXPECT_FALSE(valid.empty());
        EXPECT_NE(valid, ".");
        EXPECT_NE(valid, "..");
        EXPECT_EQ(valid.find('/'), std::string::npos);
        EXPECT_EQ(valid.find('\0'), std::string::npos);
        EXPECT_LE(valid.size(), MAX_FILE_NAME_BYTES);
        EXPECT_TRUE(IsValidUtf8(valid)) << "no character is split";

        // Different hostile names may be cleaned to the same valid name, so a name already taken
        // by an earlier round is numbered before the file is made.
        std::string path = (destination / valid).string();
        if (FileExistsUNC(path)) {
            ASSERT_TRUE(MakeUniqueFileName(path));
        }
        const THandle handle = FileCreateUNC(path);
        ASSERT_NE(handle, INVALID_HANDLE_UNC) << path;
        FileCloseUNC(handle);
        // canonical() needs an existing file, so this comes after the creation. It resolves links
        // and dots, and so shows where the file really landed.
        EXPECT_EQ(fs::canonical(path).parent_path(), destination);
        made.insert(path);
    }
    EXPECT_EQ(made.size(), hostile.size());
    EXPECT_EQ(MakeValidFileName("a/b:c?.txt"), "a_b_c_.txt");
    // Replacement is one for one: six forbidden characters give six underscores, and runs are not
    // merged.
    EXPECT_EQ(MakeValidFileName("<|*\">\\"), "______");
    const std::string shortened = MakeValidFileName(Repeat("\xE2\x82\xAC", 100) + ".jpg");
    EXPECT_EQ(shortened.substr(shortened.size() - 4), ".jpg") << "a short extension is kept";
    // 83 characters of three bytes are 249 bytes, and ".jpg" makes 253. One more character would
    // make 256, beyond the 255 bytes that Linux file systems commonly allow for a name.
    EXPECT_EQ(shortened.size(), 253u) << "83 whole characters and the extension";
}

TEST(FileNames, UniqueNamesAreNumberedInTheSameFolder)
{
    test::TempDir dir;
    const std::string folder = dir.path().string() + "/";
    test::WriteWholeFile(folder + "a0.jpg", "taken");
    std::string path = folder + "a.jpg";
    // a.jpg itself is free here, yet the result carries a number: the call does not hand back the
    // name it was given but counts up from 0 until a numbered name is free. a0.jpg is taken, so
    // a1.jpg comes out.
    ASSERT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, folder + "a1.jpg");

    // A folder or a dangling link of that name is taken as well.
    ASSERT_TRUE(CreateDirUNC(folder + "a1.jpg"));
    // The target does not exist, so an existence check that follows links would call this name
    // free, and a file created there would be made through the link.
    ASSERT_EQ(::symlink("/nonexistent/target", (folder + "a2.jpg").c_str()), 0);
    // The call writes its result into the argument, so the wanted name is set again. Now 0 is a
    // file, 1 a folder and 2 a link, which leaves 3.
    path = folder + "a.jpg";
    ASSERT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, folder + "a3.jpg");

    struct Case {
        std::string path;
        std::string expected;
    };
    // The number goes before the last dot of the name, or at the end if there is none. That turns
    // ".." into ".0." and ".hidden" into "0.hidden". A name of 255 bytes gives up its last one so
    // that the digit still fits.
    const std::vector<Case> cases = {
        {folder + "report", folder + "report0"},
        {folder, folder + "0"},
        {folder + "..", folder + ".0."},
        {folder + ".hidden", folder + "0.hidden"},
        {folder + Repeat("y", 255), folder + Repeat("y", 254) + "0"},
    };
    for (const Case& c : cases) {
        // A copy, since the call changes its argument while the case keeps the original for the
        // failure message.
        std::string p = c.path;
        ASSERT_TRUE(MakeUniqueFileName(p)) << c.path;
        EXPECT_EQ(p, c.expected);
        const THandle handle = FileCreateUNC(p);
        ASSERT_NE(handle, INVALID_HANDLE_UNC) << p;
        FileCloseUNC(handle);
        EXPECT_EQ(fs::canonical(p).parent_path(), fs::canonical(dir.path()));
    }
}

TEST(FileNames, PathTextsForDisplay)
{
    const std::string path = "C:/one/two/three/file.txt";
    // The limit counts the whole result: "C:/", ".../", "three/" and "file.txt" are 3 + 4 + 6 + 8
    // = 21 characters. With a limit of 20 the folder "three" has to go too.
    EXPECT_EQ(ShortenPath(path, 21), "C:/.../three/file.txt");
    EXPECT_EQ(ShortenPath(path, 20), "C:/.../file.txt");
    // The full path also has 25 characters, so a path exactly as long as the limit is still
    // shortened, here to a text of the same length.
    EXPECT_EQ(ShortenPath(path, 25), "C:/.../two/three/file.txt");
    EXPECT_EQ(ShortenPath(path, 30), path);
    // The file name is kept whole even when it alone exceeds the limit.
    EXPECT_EQ(ShortenPath("file.txt", 3), "file.txt");

    const std::string forty(40, 'p');
    EXPECT_EQ(WrapPathForDisplay(forty), forty);
    const std::string withSlash = std::string(52, 'a') + "/" + std::string(20, 'b');
    // With a slash at a suitable place the line breaks just before it, here after 52 characters,
    // and the slash starts the second line.
    EXPECT_EQ(WrapPathForDisplay(withSlash), std::string(52, 'a') + "\r\n/" + std::string(20, 'b'));
    const std::string noSlash(70, 'c');
    // Without a slash the break falls after 49 characters, and the other 21 follow on the second
    // line.
    EXPECT_EQ(WrapPathForDisplay(noSlash), std::string(49, 'c') + "\r\n" + std::string(21, 'c'));
    const std::string wrapped = WrapPathForDisplay(std::string(150, 'd'));
    EXPECT_EQ(wrapped.size(), 100u);
    // The dots count towards the 100 bytes: 97 bytes of wrapped text come before them.
    EXPECT_EQ(wrapped.substr(97), "...");
    const std::string multibyte = WrapPathForDisplay(Repeat("\xC3\xA4", 80));
    // 80 characters of two bytes are 160 bytes, so this text is both broken and cut. The last
    // three bytes are taken off as the dots, and the rest is valid only if neither the break nor
    // the cut split a character.
    EXPECT_TRUE(IsValidUtf8(multibyte.substr(0, multibyte.size() - 3)));
    EXPECT_NE(multibyte.find("\r\n"), std::string::npos);

    EXPECT_EQ(StripFileExt("/out/a.jpg"), "/out/a");
    // A dot in a folder name does not start an extension; only the part after the last slash
    // counts.
    EXPECT_EQ(StripFileExt("/out.d/file"), "/out.d/file");
    EXPECT_EQ(StripFileExt("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(QuoteFileName("a b"), "\"a b\"");
    // An empty name stays empty instead of becoming a pair of quotes.
    EXPECT_EQ(QuoteFileName(""), "");

    EXPECT_EQ(OEMToANSI("\x81"), "\xFC");
    // The result is a string of one zero byte. It is built with a count because the literal "\0"
    // would convert to an empty string and the comparison would mean something else.
    EXPECT_EQ(OEMToANSI("\xC4"), std::string(1, '\0'));
    EXPECT_EQ(OEMToANSI("AZ\x8E\x99"), "AZ\xC4\xD6");
}

TEST(Files, RenameNeverReplacesAnExistingFile)
{
    test::TempDir dir;
    const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(), c = (dir / "c.txt").string();
    test::WriteWholeFile(a, "first");
    test::WriteWholeFile(b, "second");
    // A plain rename() silently replaces an existing target, so the refusal has to come from the
    // function itself. Both contents are read back to show that neither file was touched.
    EXPECT_FALSE(RenameFileUNC(a, b));
    EXPECT_EQ(test::ReadWholeFile(a), "first");
    EXPECT_EQ(test::ReadWholeFile(b), "second");
    EXPECT_TRUE(RenameFileUNC(a, c));
    EXPECT_FALSE(FileExistsUNC(a));
    EXPECT_EQ(test::ReadWholeFile(c), "first");
    EXPECT_FALSE(RenameFileUNC(a, (dir / "d.txt").string())) << "the source is gone";
}

TEST(Files, ExistenceSizeAndAge)
{
    test::TempDir dir;
    const std::string file = (dir / "f.bin").string();
    test::WriteWholeFile(file, std::string(1234, 'z'));
    // The first entry is the access time and the second the modification time. Both are whole
    // seconds, so the age checks below can compare exactly. The temporary array lives until the
    // end of the full expression, so the pointer is valid during the call.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), std::array<timespec, 2>{timespec{1483285318, 0}, timespec{1483285318, 0}}.data(), 0), 0);

    EXPECT_TRUE(FileExistsUNC(file));
    EXPECT_FALSE(DirectoryExistsUNC(file));
    EXPECT_TRUE(DirectoryExistsUNC(dir.path().string()));
    EXPECT_TRUE(DirectoryExistsUNC(dir.path().string() + "/"));
    EXPECT_FALSE(FileExistsUNC(dir.path().string()));
    EXPECT_FALSE(FileExistsUNC(file + ".missing"));
    EXPECT_EQ(FileSizeUNC(file), 1234);
    EXPECT_EQ(FileSizeUNC(dir.path().string()), 0) << "a folder";
    // A missing file and a folder both give 0, so a size of 0 does not tell a caller that an empty
    // file exists.
    EXPECT_EQ(FileSizeUNC(file + ".missing"), 0);
    // Through a link the size by path is the link's entry, the size by
    // handle the file's.
    const std::string link = (dir / "link.bin").string();
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(FileSizeUNC(link), 0);
    const THandle handle = FileOpenUNC(link, fmOpenRead);
    ASSERT_NE(handle, INVALID_HANDLE_UNC);
    EXPECT_EQ(FileSizeOfHandleUNC(handle), 1234);
    FileCloseUNC(handle);
    // The link goes before the wildcard check below, because "*.bin" would match link.bin as well
    // and its own time is not the one set on the file.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    EXPECT_EQ(FileAgeUNC(file), 1483285318u);
    EXPECT_EQ(FileAgeUNC((dir / "*.bin").string()), 1483285318u) << "wildcards";
    // 0 is the answer when nothing matches the pattern.
    EXPECT_EQ(FileAgeUNC((dir / "*.txt").string()), 0u);
    EXPECT_TRUE(FileOrDirExistsUNC(file));
    EXPECT_FALSE(FileOrDirExistsUNC(file + ".missing"));
    EXPECT_TRUE(DeleteFileUNC(file));
    EXPECT_FALSE(DeleteFileUNC(file));
    EXPECT_FALSE(DeleteFileUNC(dir.path().string())) << "a folder is no file";
}

TEST(Files, FindListsByAttributeMask)
{
    test::TempDir dir;
    const std::string base = dir.path().string() + "/";
    test::WriteWholeFile(base + "plain.txt", "12345");
    test::WriteWholeFile(base + ".hidden", "h");
    ASSERT_TRUE(CreateDirUNC(base + "sub"));
    ASSERT_EQ(::symlink("sub", (base + "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((base + "pipe").c_str(), 0600), 0);

    // Runs one complete search, first, next and close, and returns attributes and size by name. A
    // result of 0 means that the record holds an entry; any other value ends the loop.
    auto list = [&](const std::string& pattern, uint32_t mask) {
        std::map<std::string, std::pair<uint32_t, int64_t>> found;
        TSearchRecUNC record;
        int result = FindFirstUNC(pattern, mask, record);
        // The guard bounds a search that never ends. After 1000 entries the result is still 0, so
        // the check below fails instead of the test hanging.
        for (int guard = 0; result == 0 && guard < 1000; ++guard) {
            found[record.Name] = {record.Attr, record.Size};
            result = FindNextUNC(record);
        }
        EXPECT_EQ(result, FIND_NO_MORE_FILES_UNC);
        FindCloseUNC(record);
        return found;
    };
    const auto folders = list(base + "*", faDirectory);
    std::set<std::string> names;
    for (const auto& [name, info] : folders) names.insert(name);
    // The mask adds kinds to the ordinary entries rather than selecting one: plain.txt is listed
    // although only folders were asked for. The hidden file and the pipe need bits of their own.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "link", "plain.txt", "sub"}))
        << "no hidden or system entries";
    EXPECT_EQ(folders.at("sub").first & faDirectory, faDirectory);
    // The attributes equal the link bit alone. Code that descends into entries with the folder bit
    // will therefore not walk through a link.
    EXPECT_EQ(folders.at("link").first, faSymLink) << "a link to a folder is not listed as one";
    EXPECT_EQ(folders.at("plain.txt").second, 5);

    const auto everything = list(base + "*.*", faAnyFile);
    // "*.*" also matches names without a dot. The seven are ".", "..", plain.txt, .hidden, sub,
    // link and pipe.
    EXPECT_EQ(everything.size(), 7u);
    EXPECT_EQ(everything.at(".hidden").first & faHidden, faHidden);
    EXPECT_EQ(everything.at("pipe").first & faSysFile, faSysFile);

    const auto one = list(base + "p?ain.*", faAnyFile);
    EXPECT_EQ(one.size(), 1u);
    TSearchRecUNC record;
    EXPECT_EQ(FindFirstUNC(base + "none*", faAnyFile, record), FIND_NO_MORE_FILES_UNC);
    // A folder that does not exist is an error too, but no particular code is required here,
    // unlike the search above that merely finds nothing.
    EXPECT_NE(FindFirstUNC(base + "missing/*", faAnyFile, record), 0);
}

TEST(Files, FolderTreesAreMadeAndDeletedWithoutFollowingLinks)
{
    test::TempDir dir;
    const std::string outside = (dir / "outside").string();
    ASSERT_TRUE(CreateDirUNC(outside));
    test::WriteWholeFile(outside + "/keep.txt", "precious");

    const std::string tree = (dir / "tree").string();
    // The doubled and the trailing slash must not count as folders with empty names.
    EXPECT_TRUE(ForceDirectoriesUNC(tree + "/a/b//c/"));
    EXPECT_TRUE(DirectoryExistsUNC(tree + "/a/b/c"));
    EXPECT_TRUE(ForceDirectoriesUNC(tree + "/a/b")) << "existing folders are fine";
    test::WriteWholeFile(tree + "/a/b/c/f.txt", "x");
    test::WriteWholeFile(tree + "/a/g.txt", "y");
    // A link inside the tree to a folder outside it. Deleting the tree has to remove the link
    // itself; descending through it would delete keep.txt.
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/b/escape").c_str()), 0);
    EXPECT_FALSE(RemoveDirUNC(tree)) << "not empty";

    EXPECT_TRUE(DeleteDirTreeUNC(tree));
    EXPECT_FALSE(DirectoryExistsUNC(tree));
    EXPECT_EQ(test::ReadWholeFile(outside + "/keep.txt"), "precious");

    // Hidden entries are not matched, so their folder stays.
    ASSERT_TRUE(ForceDirectoriesUNC(tree));
    test::WriteWholeFile(tree + "/.dot", "d");
    // The entry left behind makes the final removal of the folder fail, and that is reported as
    // false.
    EXPECT_FALSE(DeleteDirTreeUNC(tree));
    EXPECT_TRUE(FileExistsUNC(tree + "/.dot"));

    EXPECT_FALSE(ForceDirectoriesUNC((dir / "outside" / "keep.txt" / "sub").string())) << "a file is in the way";
    // An empty path raises instead of returning false, so the test fails explicitly if the call
    // comes back.
    try {
        ForceDirectoriesUNC("");
        ADD_FAILURE() << "an empty path must raise";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.message(), "Cannot create empty directory");
        EXPECT_EQ(e.errorCode(), 3);
    }
}

// Below a folder opened once, a folder of the path swapped for a link to
// another folder, again and again while files and folders are made, and
// the anchored folder itself swapped for such a link: nothing lands in the
// other folder, and what is made lands in the folder that was opened.
TEST(Files, BelowAnAnchoredFolderALinkSwappedInLeadsNowhere)
{
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    const fs::path chosen = dir / "chosen";
    fs::create_directories(outside / "sub");
    fs::create_directories(chosen / "sub");
    // Opened before the swapping starts, so the anchor refers to the real folder whatever its name
    // leads to later.
    const TFolderAnchor anchor(chosen.string());
    ASSERT_TRUE(anchor.valid());

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const fs::path sub = chosen / "sub";
        const fs::path kept = chosen / "sub.real";
        while (!done) {
            // The user's folder for a moment is a link to the other one.
            if (::rename(sub.c_str(), kept.c_str()) != 0) continue;
            ::symlink((outside / "sub").c_str(), sub.c_str());
            // Leaves the link in place long enough for the main loop to run into it. The second
            // pause does the same for the real folder, so that some files can be made at all.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ::unlink(sub.c_str());
            ::rename(kept.c_str(), sub.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const std::string base = (chosen / "sub").string() + "/";
    int made = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string name = "f" + std::to_string(round);
        // Odd rounds use the call for new files and even rounds the general one, so both ways of
        // creating a file meet the swaps.
        const int fd = round % 2 ? FileCreateNewUNC(base + name) : FileCreateUNC(base + name);
        // A call may fail while the link is in place, which is allowed; successes are only
        // counted. For the same reason the results of the next two calls are not checked.
        if (fd >= 0) ++made;
        FileCloseUNC(fd);
        ForceDirectoriesUNC(base + "d" + std::to_string(round) + "/inner");
        ReplaceFileWhole(base + "r" + std::to_string(round), "report");
    }
    // The swapper is stopped and joined before the folders are examined, so no swap is in progress
    // then. Destroying a thread that is still joinable would also end the program.
    done = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(outside / "sub")) << "written through the swapped link";
    EXPECT_GT(made, 0) << "the swaps left no moment to make a file";

    // The anchored folder itself moved away and a link put at its name.
    fs::rename(chosen, dir / "moved");
    fs::create_directory_symlink(outside, chosen);
    // The path now leads by name to the other folder, but the anchor still holds the folder it
    // opened. The file therefore appears under "moved".
    FileCloseUNC(FileCreateNewUNC((chosen / "late.txt").string()));
    EXPECT_TRUE(fs::exists(dir / "moved" / "late.txt"));
    EXPECT_FALSE(fs::exists(outside / "late.txt"));
    EXPECT_FALSE(CreateDirUNC((chosen / ".." / "escaped").string())) << "no way up out of the folder";
}

// A file is made right in an anchored folder, with the anchor's own
// descriptor: what a call holds of it stays that folder when the anchor
// ends meanwhile and its number is given to another folder opened then,
// whether the call is making a file on another thread or is a new file
// still to be put in place.
TEST(Files, AnAnchorThatEndsMeanwhileLeavesWhatIsMadeInItsFolder)
{
    test::TempDir dir;
    const fs::path chosen = dir / "chosen";
    const fs::path other = dir / "other";
    fs::create_directories(chosen);
    fs::create_directories(other);
    // Held by pointer so that the anchor can be ended in the middle of the test, while the new
    // file below is still pending.
    auto anchor = std::make_unique<TFolderAnchor>(chosen.string());
    ASSERT_TRUE(anchor->valid());
    TNewFileUNC pending((chosen / "pending.txt").string());
    ASSERT_TRUE(pending.valid());
    anchor.reset();
    // open() hands out the lowest free descriptor number, so this anchor can receive the number
    // the first one just gave up. If the pending file had kept only that number, its commit would
    // go to the wrong folder.
    const TFolderAnchor taker(other.string());
    EXPECT_EQ(pending.Commit(), 0);
    FileCloseUNC(pending.Release());
    EXPECT_TRUE(fs::exists(chosen / "pending.txt"));

    std::atomic<bool> done{false};
    // Keeps anchoring and releasing the same folder, so that the anchor often ends while the main
    // thread is making a file below it.
    std::thread anchoring([&] {
        while (!done) {
            const TFolderAnchor again(chosen.string());
            const int reused = ::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            FileCloseUNC(reused);
        }
    });
    // Keeps opening the other folder so that a number freed by the anchoring thread is quickly
    // taken by the wrong folder.
    std::thread reopening([&] {
        while (!done) FileCloseUNC(::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    });
    int made = 0;
    for (int i = 0; i < 3000; ++i) {
        const int fd = FileCreateNewUNC((chosen / ("f" + std::to_string(i))).string());
        // The comparison adds 1 for a valid descriptor and 0 for a failure.
        made += fd >= 0;
        FileCloseUNC(fd);
    }
    done = true;
    anchoring.join();
    reopening.join();
    // Nothing moves the folder here, so each call has to succeed whether an anchor exists at that
    // moment or not.
    EXPECT_EQ(made, 3000);
    EXPECT_TRUE(fs::is_empty(other)) << "a file landed in the folder that took a closed descriptor's number";
}

// The file made for a check is put in place only when asked, and only over
// a file or a link: a folder, device or pipe at the name stays what it is.
TEST(Files, ANewFileTakesItsNameOnlyWhenCommittedAndNeverOverAFolderOrDevice)
{
    test::TempDir dir;
    const std::string target = (dir / "image.img").string();
    test::WriteWholeFile(target, "old image");
    {
        TNewFileUNC kept(target);
        ASSERT_TRUE(kept.valid());
        ASSERT_EQ(::write(kept.Handle(), "checked", 7), 7);
        struct stat opened {};
        // stat() through the descriptor path reaches the uncommitted file: it has the 7 bytes just
        // written, while the target name still holds the old image.
        ASSERT_EQ(::stat(kept.DescriptorPath().c_str(), &opened), 0);
        EXPECT_EQ(opened.st_size, 7) << "the descriptor path is the file made";
        EXPECT_EQ(test::ReadWholeFile(target), "old image") << "not in place before the commit";
        EXPECT_EQ(kept.Commit(), 0);
        // Release hands the descriptor to the caller, who has to close it.
        FileCloseUNC(kept.Release());
    }
    EXPECT_EQ(test::ReadWholeFile(target), "checked");
    { TNewFileUNC dropped(target); }
    // Counted before the folder and the pipe are added, so the one entry is image.img: the file
    // dropped without a commit left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing left over";
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Commit returns 0 or an errno value: EISDIR for a folder at the name, EEXIST for the pipe.
    EXPECT_EQ(TNewFileUNC((dir / "folder").string()).Commit(), EISDIR);
    EXPECT_EQ(TNewFileUNC((dir / "pipe").string()).Commit(), EEXIST);
    // Opening a pipe for writing normally waits until a reader appears, so the call has to refuse
    // it rather than block.
    EXPECT_EQ(FileCreateUNC((dir / "pipe").string()), INVALID_HANDLE_UNC);
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

TEST(SavedFiles, DatesAndPermissionsOfTheFoundEntry)
{
    test::TempDir dir;
    const std::string file = (dir / "found.bin").string();
    test::WriteWholeFile(file, "data");
    struct stat info {};

    // The second argument is the modification time and the last one the access time, as the two
    // checks show.
    ASSERT_TRUE(SetFileDateUnix(file, 1483285318, 0, 1400000000));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1483285318);
    EXPECT_EQ(info.st_atime, 1400000000);

    ASSERT_TRUE(SetFileDateUnix(file, 0, 0, 1300000000)) << "0 is no time";
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1483285318) << "an absent time leaves the file's time alone";
    EXPECT_EQ(info.st_atime, 1300000000);

    ASSERT_TRUE(SetFileDateWIN(file, UnixTimeToFileTime(1000000000) + 1234567, 0, 0));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    // The file time counts steps of 100 ns, so the 1234567 added above are 123456700 ns. The part
    // below a second is kept.
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456700);
    EXPECT_FALSE(SetFileDateWIN(dir.path().string(), UnixTimeToFileTime(1), 0, 0)) << "a folder";
    EXPECT_FALSE(SetFileDateUnix(file + ".missing", 1, 1, 1));

    struct Case {
        uint32_t mode;
        mode_t expected;
    };
    // Only the nine permission bits are applied. Set-user-ID, set-group-ID, sticky and file type
    // bits are dropped, so 04755 becomes 0755 and 07000 leaves no permission at all.
    for (const Case c : {Case{04755, 0755}, Case{02750, 0750}, Case{01777, 0777}, Case{0100644, 0644},
                         Case{07000, 0}, Case{0444, 0444}}) {
        ASSERT_TRUE(SetFileACLUnix(file, c.mode)) << std::oct << c.mode;
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // Masked with 07777 rather than 0777, so that a special bit that slipped through would
        // show.
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.mode;
    }

    // Starts from a known mode: read-only takes the write bit away, giving 0444, and the call
    // without it gives the owner's write bit back, giving 0644.
    ASSERT_TRUE(SetFileACLUnix(file, 0644));
    EXPECT_TRUE(SetFileAttrWIN(file, faReadOnly | faHidden | faArchive));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    EXPECT_TRUE(SetFileAttrWIN(file, faArchive));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // This one returns 0 on success, unlike the boolean calls around it.
    EXPECT_EQ(FileSetAttrUNC(file, faReadOnly), 0);
    EXPECT_NE(FileSetAttrUNC(file + ".missing", 0), 0);
    EXPECT_FALSE(SetFileAttrWIN(file + ".missing", 0));
}

TEST(FileStreams, OpenCreateReadWriteAndCut)
{
    test::TempDir dir;
    const std::string path = (dir / "s.bin").string();
    {
        TFileStreamUNC stream(path, fmCreate);
        stream.WriteBuffer("0123456789", 10);
        EXPECT_EQ(stream.GetSize(), 10);
        EXPECT_EQ(stream.Seek(4, TSeekOrigin::Beginning), 4);
        // Cuts the file at the current position, so the seek to 4 decides the new size.
        stream.ResetEndOfFile();
        EXPECT_EQ(stream.GetSize(), 4);
        EXPECT_EQ(stream.GetPosition(), 4);
        // Growing fills the gap with zero bytes and moves the position to the new end.
        stream.SetSize(6);
        EXPECT_EQ(stream.GetPosition(), 6);
    }
    // Read after the block has closed the stream. The count of 6 is needed to include the two zero
    // bytes.
    EXPECT_EQ(test::ReadWholeFile(path), std::string("0123\0\0", 6));
    {
        TFileStreamUNC stream(path, fmOpenRead | fmShareDenyWrite);
        char buffer[8] = {};
        // Three back from the end of 6 bytes is position 3, so the read of 8 below returns just
        // the 3 bytes that are left.
        EXPECT_EQ(stream.Seek(-3, TSeekOrigin::End), 3);
        EXPECT_EQ(stream.Read(buffer, 8), 3);
        EXPECT_EQ(stream.Read(buffer, 8), 0) << "the end";
        // Write reports a failure through its count, whereas WriteBuffer raises when it cannot
        // write everything.
        EXPECT_EQ(stream.Write("x", 1), 0) << "opened for reading";
        EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
        EXPECT_EQ(stream.Seek(-1, TSeekOrigin::Beginning), -1);
        EXPECT_EQ(stream.FileName(), path);
    }
    {
        // A failed read is an error, not the end of the data.
        TFileStreamUNC writeOnly(path, fmOpenWrite);
        char buffer[4];
        EXPECT_THROW(writeOnly.Read(buffer, 4), EReadError);
    }

    struct Case {
        std::string path;
        uint16_t mode;
        bool createError;
        std::string message;
    };
    const std::string noFolder = (dir / "no" / "x.bin").string();
    // The same missing folder raises a create error for fmCreate alone but an open error once a
    // share bit is added. Opening a folder is an open error as well, although the system itself
    // lets a folder be opened for reading.
    const std::vector<Case> cases = {
        {noFolder, fmCreate, true, "Unable to create file \"" + noFolder + "\""},
        {noFolder, fmCreate | fmShareDenyWrite, false, "Unable to open file \"" + noFolder + "\""},
        {noFolder, fmOpenRead, false, "Unable to open file \"" + noFolder + "\""},
        {dir.path().string(), fmOpenRead, false, "Unable to open file \"" + dir.path().string() + "\""},
    };
    for (const Case& c : cases) {
        try {
            TFileStreamUNC stream(c.path, c.mode);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const EFCreateError& e) {
            EXPECT_TRUE(c.createError);
            EXPECT_EQ(e.message(), c.message);
        } catch (const EFOpenError& e) {
            EXPECT_FALSE(c.createError);
            EXPECT_EQ(e.message(), c.message);
        }
    }

    const THandle unbuffered = FileCreateUnbufferedUNC((dir / "fill.bin").string());
    ASSERT_NE(unbuffered, INVALID_HANDLE_UNC);
    FileCloseUNC(unbuffered);
    // The plain call reports the failure by its return value, where the stream above raises for
    // the same path.
    EXPECT_EQ(FileOpenUNC(noFolder, fmOpenRead), INVALID_HANDLE_UNC);
}

TEST(Volumes, FreeSpaceAndMountedFileSystems)
{
    test::TempDir dir;
    // Started at -1, a value no answer can have, so the checks prove that the call wrote both.
    int64_t total = -1, free = -1;
    GetDiskFreeSpaceUNC(dir.path().string(), total, free);
    EXPECT_GT(total, 0);
    EXPECT_GE(free, 0);
    EXPECT_LE(free, total);
    // The variables still hold the values of the first call, so the zeros show that a failure
    // resets them.
    GetDiskFreeSpaceUNC((dir / "missing").string(), total, free);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(free, 0);

    for (const std::string& drive : GetLogicalDriveList()) {
        EXPECT_EQ(drive.back(), '/');
        EXPECT_TRUE(DirectoryExistsUNC(drive)) << drive;
    }
    EXPECT_EQ(GetWindowsDirUNC(), "");
}

using test::TempDir;
using test::WriteWholeFile;

// A small tree for the listing tests, with a hidden file, a hidden folder, an extension in
// capitals and a link to a parent folder. googletest builds a new object, and so a new tree, for
// each test.
class FileListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "sub" / "deeper");
        fs::create_directories(dir_ / ".hidden");
        WriteWholeFile(dir_ / "a.img", "a");
        WriteWholeFile(dir_ / "b.txt", "b");
        WriteWholeFile(dir_ / ".dot.img", "c");
        WriteWholeFile(dir_ / "sub" / "c.IMG", "c");
        WriteWholeFile(dir_ / "sub" / "deeper" / "d.img", "d");
        WriteWholeFile(dir_ / ".hidden" / "e.img", "e");
        // A link back up would make an endless walk if it were followed.
        fs::create_directory_symlink("..", dir_ / "sub" / "loop");
    }
    std::string Root() const { return dir_.path().string(); }
    // Gives the index of an entry, or SIZE_MAX if it is absent. A missing entry thus compares as
    // last, so an order check alone does not prove that its right-hand entry was listed.
    size_t Position(const std::vector<std::string>& list, const std::string& relative) const
    {
        const auto found = std::find(list.begin(), list.end(), Root() + "/" + relative);
        return found == list.end() ? SIZE_MAX : static_cast<size_t>(found - list.begin());
    }
    TempDir dir_;
};

TEST_F(FileListing, ListsMatchingFilesRecursivelyWithoutFollowingLinks)
{
    std::vector<std::string> list;
    ListFilesRecursive(list, Root(), "*.img", false, false);
    std::vector<std::string> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    // Compared sorted, because the order inside one folder is not fixed. c.IMG shows that case is
    // ignored. The hidden file is listed, but e.img in the hidden folder is not.
    EXPECT_EQ(sorted, (std::vector<std::string>{Root() + "/.dot.img", Root() + "/a.img", Root() + "/sub/c.IMG",
                                                Root() + "/sub/deeper/d.img"}));
    // Files of a folder come before those of its subfolders in this mode.
    EXPECT_LT(Position(list, "a.img"), Position(list, "sub/c.IMG"));
    EXPECT_LT(Position(list, "sub/c.IMG"), Position(list, "sub/deeper/d.img"));
}

TEST_F(FileListing, SubfoldersFirstAndFolderEntries)
{
    std::vector<std::string> list = {"kept"};
    // The root ends in a slash here, and the entries must still have a single one, since Position
    // looks for that form.
    ListFilesRecursive(list, Root() + "/", "*.*", true, true);
    // New entries are appended; what the list held before stays in front.
    EXPECT_EQ(list.front(), "kept");
    EXPECT_NE(Position(list, "sub"), SIZE_MAX);
    EXPECT_NE(Position(list, "sub/deeper"), SIZE_MAX);
    EXPECT_NE(Position(list, "sub/loop"), SIZE_MAX);
    EXPECT_EQ(Position(list, ".hidden"), SIZE_MAX);
    EXPECT_EQ(Position(list, ".hidden/e.img"), SIZE_MAX);
    EXPECT_LT(Position(list, "sub/deeper/d.img"), Position(list, "sub/c.IMG"));
    EXPECT_LT(Position(list, "sub/c.IMG"), Position(list, "a.img"));
    // The eight are a.img, b.txt, .dot.img, sub, sub/c.IMG, sub/deeper, sub/deeper/d.img and
    // sub/loop. The link is an entry, but nothing below it is listed.
    EXPECT_EQ(list.size(), 1u + 8u);
}

TEST(LoadFile, SkipsOnlyALeadingByteOrderMark)
{
    TempDir dir;
    // The first literal is written in two pieces because the "a" would otherwise be read as part
    // of the hex escape before it. An incomplete mark, or one further inside the text, is ordinary
    // content.
    const struct {
        std::string content;
        std::string loaded;
    } cases[] = {
        {"\xEF\xBB\xBF" "a", "a"},
        {"ab", "ab"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"\xEF\xBB\xBF", ""},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
    };
    for (const auto& c : cases) {
        WriteWholeFile(dir / "file.txt", c.content);
        TMemoryStream target;
        LoadFileSkipBOM((dir / "file.txt").string(), target);
        EXPECT_EQ(target.DataAsString(), c.loaded);
        // Loading leaves the position at the start, so a caller can read at once.
        EXPECT_EQ(target.GetPosition(), 0);
    }
    TMemoryStream target;
    target.WriteBuffer("xy", 2);
    // A missing file raises nothing and leaves the target's earlier content as it was.
    LoadFileSkipBOM((dir / "missing.txt").string(), target);
    EXPECT_EQ(target.DataAsString(), "xy");
}

}  // namespace
}  // namespace vestrel
