// SPDX-License-Identifier: GPL-3.0-or-later
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/programenvironment.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "enginetest.h"
#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::FixturePath;
using test::ReadWholeFile;
using test::RunTool;
using test::TempDir;
using test::TFakeItem;
using test::TLogCapture;
using test::WriteWholeFile;

// A found file whose data, save hooks and declared size the test chooses.
class TSavedFile : public TFakeItem {
    VESTREL_CLASS(TSavedFile)
public:
    // A negative declaredSize takes the length of the content. A larger one makes an item whose
    // data ends before its size, which is how the short read case is made.
    TSavedFile(const std::string& name, const std::string& content, int64_t declaredSize = -1,
               TVolume* volume = nullptr)
        : TFakeItem(name, volume, false, declaredSize < 0 ? static_cast<int64_t>(content.size()) : declaredSize)
    {
        data = content;
    }
    // Returning 0 tells saveItem to leave the data alone: it then creates no file, yet still runs
    // PostSave and counts the bytes.
    uint8_t PreSave(const std::string&) override { return preSave; }
    // Records the target so that tests can tell whether the hook ran, how often, and with which
    // final path.
    void PostSave(const std::string& target) override { postSaved.push_back(target); }

    uint8_t preSave = 1;
    std::vector<std::string> postSaved;
};

// The file is handed to the folder and callers do not delete it. The returned pointer serves to
// look at or change the file afterwards.
TSavedFile* addFile(TVolumeItem& folder, const std::string& name, const std::string& content)
{
    auto* file = new TSavedFile(name, content);
    folder.addChild(file);
    return file;
}

// Every regular file below root, by path relative to it, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& root)
{
    // The iterator does not descend into linked folders, so files behind a directory link are not
    // listed. Folders themselves do not appear either: an empty one needs a check of its own.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadWholeFile(entry.path());
    return files;
}

// Saves single items or trees directly through saveItem, without an engine. The save folder is a
// subfolder of temp, so whatever escapes it by one level shows up beside it and can be found.
class SaveItem : public ::testing::Test {
protected:
    // params gets a pointer into buffer, so buffer must be declared before it: members are
    // initialised in the order of their declaration. Resizing buffer later would leave that
    // pointer dangling.
    SaveItem() : buffer(64), params(buffer.data(), static_cast<int32_t>(buffer.size()), 0)
    {
        params.destinationFolder = (temp / "target").string();
        fs::create_directories(temp / "target");
    }

    // Small chunks so that every file takes several reads and writes.
    std::vector<uint8_t> buffer;
    TempDir temp;
    TSaveParams params;
};

TEST_F(SaveItem, FoundNamesOfEveryKindLandInsideTheSaveFolder)
{
    // Even the item the save starts from has a name that would lead upwards.
    TFakeItem root("..", nullptr, true);
    // 300 letters and the extension make 304 bytes, more than the 255 a file name may have on
    // common Linux file systems.
    const std::string longName = std::string(300, 'n') + ".txt";
    addFile(root, "..", "dotdot");
    addFile(root, ".", "dot");
    addFile(root, "", "empty");
    addFile(root, "a/b", "slash");
    addFile(root, longName, "long");
    // Taken literally, this folder inside the root would put passwd two levels above the save
    // folder.
    auto* sub = root.add("..", true);
    addFile(*sub, "passwd", "inner");
    auto* named = root.add("a/../..", true);
    addFile(*named, "x", "deep");
    // Several names become the same valid name; none of them is lost.
    params.options = opt::autoRename;

    EXPECT_TRUE(root.saveItem(params, ""));

    EXPECT_EQ(params.errorCount, 0);
    // Nothing next to the save folder, everything with its own content inside.
    std::vector<fs::path> beside;
    // Lists the parent of the save folder: a name that had led out by one level would appear here
    // next to "target".
    for (const auto& entry : fs::directory_iterator(temp.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"target"});
    const auto files = filesBelow(temp / "target");
    // Five files lie directly in the root and one in each of the two subfolders.
    ASSERT_EQ(files.size(), 7u);
    // The test compares contents and not names, since it leaves open which valid name each file
    // gets. A file overwritten by a namesake would be missing here.
    std::multiset<std::string> contents;
    for (const auto& [path, content] : files) {
        contents.insert(content);
        // Goes through the path component by component, so folder names are held to the same rules
        // as file names.
        for (const auto& part : fs::path(path)) {
            EXPECT_NE(part, "..") << path;
            EXPECT_LE(part.string().size(), 255u) << path;
        }
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"dotdot", "dot", "empty", "slash", "long", "inner", "deep"}));
    EXPECT_EQ(params.processedItems, 7u);
}

TEST_F(SaveItem, ARelativeFolderThatLeavesTheSaveFolderIsRefused)
{
    // The folder argument is refused as a whole: the call fails, counts one error and creates
    // nothing beside the save folder.
    TSavedFile file("f", "data");
    EXPECT_FALSE(file.saveItem(params, "../outside"));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_FALSE(fs::exists(temp / "outside"));
}

TEST_F(SaveItem, CopiesInChunksAndRunsThePostSaveHook)
{
    std::string content;
    // The bytes repeat after 256, which is four chunks of 64, so neighbouring chunks differ and a
    // chunk that is swapped or written twice changes the content.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 31 + 7);
    TSavedFile file("data.bin", content);
    int progress = 0;
    params.OnProgress = [&progress](TBaseObject*, TGeneralParams&) { ++progress; };
    fs::create_directories(temp / "target" / "sub" / "dir");

    EXPECT_TRUE(file.saveItem(params, "sub/dir"));

    const fs::path target = temp / "target" / "sub" / "dir" / "data.bin";
    EXPECT_EQ(ReadWholeFile(target), content);
    // One report comes per chunk: 1000 bytes are 15 chunks of 64 and a last one of 40, so 16,
    // which the rounded-up division gives.
    EXPECT_EQ(progress, (1000 + 63) / 64);
    // Comparing the whole vector also proves that the hook ran exactly once.
    EXPECT_EQ(file.postSaved, std::vector<std::string>{target.string()});
    EXPECT_EQ(params.processedBytes, 1000u);
}

// One item and what saving it must leave behind. Where fileExists is set, declaredSize must be at
// least the length of the content, because the test pads the difference with zeros and a negative
// one would wrap around.
struct TEdgeCase {
    const char* name;
    std::string content;
    int64_t declaredSize;
    uint8_t preSave;
    bool result;
    bool fileExists;
    bool postSave;
    int32_t errors;
    uint64_t bytes;
};

// Takes the folder and small buffer from SaveItem and adds the parameter, so each case starts with
// fresh counters and an empty save folder.
class SaveEdges : public SaveItem, public ::testing::WithParamInterface<TEdgeCase> {};

TEST_P(SaveEdges, ReportWhatWasReallySaved)
{
    const TEdgeCase& c = GetParam();
    TLogCapture log(TLogLevel::Error);
    TSavedFile file("f.bin", c.content, c.declaredSize);
    // Must be set before saveItem, which asks the hook during the save.
    file.preSave = c.preSave;
    EXPECT_EQ(file.saveItem(params, ""), c.result);
    EXPECT_EQ(fs::exists(temp / "target" / "f.bin"), c.fileExists);
    EXPECT_EQ(!file.postSaved.empty(), c.postSave);
    EXPECT_EQ(params.errorCount, c.errors);
    EXPECT_EQ(params.processedBytes, c.bytes);
    // An item counts as processed even when its save fails; errorCount and processedBytes tell the
    // difference.
    EXPECT_EQ(params.processedItems, 1u);
    // Whatever the item could not give is zeros in a file of its size.
    if (c.fileExists) {
        const auto declared = static_cast<size_t>(c.declaredSize);
        // In the short read case this is 100 times x followed by 900 zeros: the file keeps its
        // full size, so that what was read stays at its offset.
        EXPECT_EQ(ReadWholeFile(temp / "target" / "f.bin"), c.content + std::string(declared - c.content.size(), '\0'));
    }
    if (c.errors > 0) {
        EXPECT_TRUE(log.contains("incomplete"));
        // A damaged file is listed under its full path, so that it can be found in the save
        // folder.
        EXPECT_EQ(params.damagedFiles, std::vector<std::string>{(temp / "target" / "f.bin").string()});
    }
}

// The expected bytes are those really delivered: the short read counts 100 and not the declared
// 1000. An empty file is a success with its hook run, and not a failed read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveEdges,
    ::testing::Values(TEdgeCase{"EmptyFile", "", 0, 1, true, true, true, 0, 0},
                      // The file system writes the data itself.
                      TEdgeCase{"PreSaveSaysNo", "abc", 3, 0, true, false, true, 0, 3},
                      // The item ends before its size: not a saved file.
                      TEdgeCase{"ShortRead", std::string(100, 'x'), 1000, 1, false, true, false, 1, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveItem, ControlCharactersBecomeUnderscoresInSavedNames)
{
    TFakeItem root("top", nullptr, true);
    addFile(root, "bell\a.txt", "1");
    // The escape byte alone is replaced. The printable rest of the sequence, [31mred, stays in the
    // name.
    addFile(root, "esc\x1b[31mred", "2");
    addFile(root, "new\nline", "3");
    addFile(root, "del\x7f", "4");
    // This folder is empty, so filesBelow does not show it and it is checked separately at the
    // end. It proves that folder names are cleaned like file names.
    root.add("tab\tfolder", true);
    EXPECT_TRUE(root.saveItem(params, ""));
    EXPECT_EQ(filesBelow(temp / "target"),
              (std::map<std::string, std::string>{
                  {"top/bell_.txt", "1"}, {"top/esc_[31mred", "2"}, {"top/new_line", "3"}, {"top/del_", "4"}}));
    EXPECT_TRUE(fs::is_directory(temp / "target/top/tab_folder"));
}

TEST_F(SaveItem, PathsOverTheSystemsLimitAreSavedUnderShortUniqueNames)
{
    // Fifty levels of 200-byte folder names, a file at every level.
    TFakeItem root("root", nullptr, true);
    TFakeItem* folder = &root;
    std::multiset<std::string> contents;
    for (int level = 0; level < 50; ++level) {
        // The number makes each content unique, so a file can be recognised after its path has
        // been shortened.
        const std::string content = "level " + std::to_string(level);
        addFile(*folder, "file.txt", content);
        contents.insert(content);
        // 199 letters and one digit give 200 bytes, well within the limit for a single name. What
        // becomes too long is the path: 50 levels with their slashes are 10050 bytes, against a
        // PATH_MAX of 4096 on Linux.
        folder = folder->add(std::string(199, 'a' + level % 26) + std::to_string(level % 10), true);
    }
    TLogCapture log;
    EXPECT_TRUE(root.saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 0);
    std::multiset<std::string> saved;
    for (const auto& [path, content] : filesBelow(temp / "target")) {
        // The limit includes the terminating null byte, hence less than and not equal.
        EXPECT_LT((temp / "target" / path).string().size(), size_t{PATH_MAX}) << path;
        saved.insert(content);
    }
    EXPECT_EQ(saved, contents);
    // 10050 bytes do not fit into two paths of 4096, so shortening once is not enough for this
    // depth and at least two messages are expected.
    EXPECT_GE(log.count("is longer than the system allows"), 2u);
}

TEST_F(SaveItem, AFileWhoseFolderIsRemovedWhileItIsSavedIsNotCountedAsSaved)
{
    // The hook runs between the creation of the file and its data.
    class TFolderRemover : public TSavedFile {
    public:
        TFolderRemover(const fs::path& folder) : TSavedFile("f.bin", "data"), folder(folder) {}
        // Removing the folder takes the new file's name away, but on Linux an open file can still
        // be written without one. Successful writes therefore prove nothing, and the save has to
        // notice the loss itself.
        uint8_t PreSave(const std::string&) override
        {
            fs::remove_all(folder);
            return 1;
        }
        fs::path folder;
    };
    fs::create_directories(temp / "target" / "sub");
    TFolderRemover file(temp / "target" / "sub");
    TLogCapture log;
    EXPECT_FALSE(file.saveItem(params, "sub"));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_EQ(params.savedFiles, 0u);
    // The hook would work on a path that no longer exists, so it must not run after this failure.
    EXPECT_TRUE(file.postSaved.empty());
    EXPECT_TRUE(log.contains("its folder was removed while it was written"));
}

TEST_F(SaveItem, RunningOutOfMemoryEndsTheSaveAndRemovesTheCutFile)
{
    // Its second chunk finds no memory.
    class TGreedyFile : public TSavedFile {
    public:
        using TSavedFile::TSavedFile;
        int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override
        {
            // The first chunk of 64 bytes still succeeds, so a partly written b.bin is there when
            // memory runs out. That is the file the save has to remove again.
            if (offset > 0) throw std::bad_alloc();
            return TSavedFile::readfileAt(buffer, count, offset);
        }
    };
    TFakeItem root("top", nullptr, true);
    addFile(root, "a.bin", std::string(200, 'a'));
    root.addChild(new TGreedyFile("b.bin", std::string(200, 'b')));
    addFile(root, "c.bin", std::string(200, 'c'));
    TLogCapture log;
    // The exception must not leave saveItem: it becomes a false result and a cancelled save.
    EXPECT_FALSE(root.saveItem(params, ""));
    EXPECT_TRUE(params.cancelOperation);
    // a.bin was complete before and stays, b.bin is gone, and c.bin was not begun because the save
    // had been cancelled.
    EXPECT_EQ(filesBelow(temp / "target"), (std::map<std::string, std::string>{{"top/a.bin", std::string(200, 'a')}}));
    EXPECT_EQ(params.removedFiles, 1);
    EXPECT_TRUE(log.contains("not enough memory to save"));
}

TEST_F(SaveItem, AFileThatCannotBeCreatedIsAnError)
{
    // The destination is a plain file, so no file can be created below it, not even by root.
    WriteWholeFile(temp / "blocker", "a file where a folder should be");
    TSavedFile file("f.bin", "data");
    params.destinationFolder = (temp / "blocker").string();
    EXPECT_FALSE(file.saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_TRUE(file.postSaved.empty());
}

TEST_F(SaveItem, AutoRenameKeepsTheExistingFile)
{
    WriteWholeFile(temp / "target" / "a.txt", "old");
    params.options = opt::autoRename;
    TSavedFile file("a.txt", "new");
    EXPECT_TRUE(file.saveItem(params, ""));
    EXPECT_EQ(ReadWholeFile(temp / "target" / "a.txt"), "old");
    // The number goes before the extension, so the renamed file keeps its type.
    EXPECT_EQ(ReadWholeFile(temp / "target" / "a0.txt"), "new");
}

TEST_F(SaveItem, OverwritingReplacesALinkInsteadOfWritingWhereItPoints)
{
    WriteWholeFile(temp / "outside.txt", "keep");
    // Opening the existing name for writing would follow the link and change outside.txt. The link
    // itself has to be replaced.
    fs::create_symlink(temp / "outside.txt", temp / "target" / "a.txt");
    // The user agrees to overwriting, but that covers the name in the save folder and not the file
    // the link points to.
    params.OnQuestion = [](TBaseObject*, TGeneralParams&) { return answer::yes; };
    TSavedFile file("a.txt", "new");
    EXPECT_TRUE(file.saveItem(params, ""));
    EXPECT_EQ(ReadWholeFile(temp / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(temp / "target" / "a.txt"));
    EXPECT_EQ(ReadWholeFile(temp / "target" / "a.txt"), "new");
}

// A volume of the disk the found files come from.
class TSourceVolume : public TVolume {
public:
    // Ties a found file to the disk it is read from; through this the save can learn which image
    // or device must not be written.
    explicit TSourceVolume(TDisk* disk) : TVolume(disk, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return true; }
};

TEST_F(SaveItem, TheImageBeingReadIsNeverOverwrittenByAFoundFileOfItsName)
{
    const fs::path image = temp / "target" / "a.img";
    // 65536 bytes, the same size as the memory disk of 128 sectors of 512 bytes that stands for
    // the loop device below.
    const std::string content(1 << 16, '\x5A');
    WriteWholeFile(image, content);
    params.OnQuestion = [](TBaseObject*, TGeneralParams&) { return answer::yes; };
    // Attaching a loop device needs root. Without it the test still covers the image file itself.
    // Being declared before the disks, the device is released after them.
    std::optional<test::TLoopDevice> loop;
    if (geteuid() == 0) loop.emplace(image);
    std::vector<std::pair<const char*, std::unique_ptr<TDisk>>> sources;
    // Goes in first, since the last part of the test takes the front entry as its source.
    sources.emplace_back("the image file", std::make_unique<TImageDisk>(image.string()));
    if (loop && !loop->device().empty()) {
        // This disk knows just the path of the loop device and not the image, so the save has to
        // find out which file backs the device.
        auto device = std::make_unique<test::TMemoryDisk>(512, 128);
        device->setDevicePath(loop->device());
        sources.emplace_back("a loop device over it", std::move(device));
    }
    for (auto& [what, disk] : sources) {
        SCOPED_TRACE(what);
        TSourceVolume volume(disk.get());
        TSavedFile file("a.img", "found", -1, &volume);
        TLogCapture log;
        // params is shared by both rounds, so the count of the first round must not be carried
        // into the second.
        params.errorCount = 0;
        // The question is answered with yes, and the file is still refused: consent to overwriting
        // does not extend to the source of the recovery.
        EXPECT_FALSE(file.saveItem(params, ""));
        EXPECT_EQ(params.errorCount, 1);
        EXPECT_TRUE(log.contains("is not overwritten")) << testing::PrintToString(log.linesWith("refused"));
        EXPECT_EQ(ReadWholeFile(image), content);
    }
    // Any other file of the folder is overwritten as asked.
    WriteWholeFile(temp / "target" / "b.txt", "old");
    TSourceVolume volume(sources.front().second.get());
    TSavedFile other("b.txt", "new", -1, &volume);
    EXPECT_TRUE(other.saveItem(params, ""));
    EXPECT_EQ(ReadWholeFile(temp / "target" / "b.txt"), "new");
}

TEST_F(SaveItem, AFolderIsNeverSavedThroughALinkOutOfTheSaveFolder)
{
    fs::create_directories(temp / "outside");
    // Without a check the found folder docs would be taken as existing already, and its files
    // would be written through the link into outside.
    fs::create_directory_symlink(temp / "outside", temp / "target" / "docs");
    TFakeItem folder("docs", nullptr, true);
    addFile(folder, "a.txt", "data");
    EXPECT_FALSE(folder.saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

// ---- The engine's save ------------------------------------------------------------

class TAnsweringListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override
    {
        // Once stopped is set, stopWhen is not called again, so whatever it recorded last is the
        // state at the moment of the stop. A test that saves again must reset stopped.
        stopped = stopped || (stopWhen && stopWhen());
        return !stopped;
    }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override
    {
        ++questions;
        return reply;
    }
    void diskListChanged() override {}
    void RecoveryItemChanged(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override
    {
        ++diskFullQuestions;
        // The new folder must be in place before the answer is returned, because the engine
        // continues with SavePath as it finds it then.
        if (!nextSavePath.empty()) engine->SavePath = nextSavePath;
        return diskFullReply;
    }
    void RecoveryStatistic(const TRecoveryStatistic&) override {}

    // Borrowed, and needed just when nextSavePath is set; other tests may leave it null.
    TRecovery* engine = nullptr;
    int32_t reply = answer::yes;
    int questions = 0;
    int32_t diskFullReply = answer::diskFullStop;
    // Left empty, the save folder stays as it is when the disk is full.
    std::string nextSavePath;
    int diskFullQuestions = 0;
    // Progress answers Stop from the first report at which stopWhen holds on.
    std::function<bool()> stopWhen;
    bool stopped = false;
};

// A reply and its outcome: how many questions it leads to, what one.txt and two.txt hold
// afterwards, and whether the save ends as cancelled.
struct TAnswerCase {
    const char* name;
    int32_t reply;
    int questions;
    const char* first;
    const char* second;
    bool cancelled;
};

class SaveAnswers : public ::testing::TestWithParam<TAnswerCase> {};

TEST_P(SaveAnswers, DecideWhatHappensToExistingFiles)
{
    const TAnswerCase& c = GetParam();
    // The closing line of the save is checked below, so the capture has to include the Info level.
    TLogCapture log(TLogLevel::Info);
    TempDir temp;
    WriteWholeFile(temp / "one.txt", "old one");
    WriteWholeFile(temp / "two.txt", "old two");
    TRecovery engine;
    TAnsweringListener listener;
    listener.reply = c.reply;
    engine.setListener(&listener);
    engine.SavePath = temp.path().string();
    // With automatic renaming on, the existing files would be kept without a question and there
    // would be nothing to answer.
    engine.setOption(false, opt::autoRename);
    TSavedFile one("one.txt", "new one");
    TSavedFile two("two.txt", "new two");
    TVolumeItemList list(4);
    list.PushBack(&one);
    list.PushBack(&two);

    engine.doSave(list);

    EXPECT_EQ(listener.questions, c.questions);
    EXPECT_EQ(ReadWholeFile(temp / "one.txt"), c.first);
    EXPECT_EQ(ReadWholeFile(temp / "two.txt"), c.second);
    EXPECT_TRUE(log.contains(Format("saving done: cancelOperation=%d", c.cancelled ? 1 : 0)));
    // Still two files: no reply may leave a renamed copy or a temporary file behind.
    EXPECT_EQ(filesBelow(temp.path()).size(), 2u);
}

// The number of questions separates the replies. Plain yes and no are asked for each file, the two
// replies for all are asked once and then applied to the second file too, and cancel ends the save
// before the second file comes up.
INSTANTIATE_TEST_SUITE_P(
    Replies, SaveAnswers,
    ::testing::Values(TAnswerCase{"Yes", answer::yes, 2, "new one", "new two", false},
                      TAnswerCase{"No", answer::no, 2, "old one", "old two", false},
                      TAnswerCase{"Cancel", answer::cancel, 1, "old one", "old two", true},
                      TAnswerCase{"YesToAll", answer::yesToAll, 1, "new one", "new two", false},
                      // No to all spares the file it was given on too.
                      TAnswerCase{"NoToAll", answer::noToAll, 1, "old one", "old two", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Names are taken as the files are made, before their data is written: of
// files of one name saved as a selection, while the first is still being
// written the next already gets the next free name, and the file that was
// there keeps its bytes.
TEST(SaveSelection, AutoRenameGivesFilesOfOneNameTheirOwnWhileTheFirstIsWritten)
{
    TempDir temp;
    WriteWholeFile(temp / "a.txt", "old");
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    engine.SavePath = temp.path().string();
    engine.setOption(true, opt::autoRename);
    TSavedFile first("a.txt", "first");
    TSavedFile second("a.txt", "second");
    TVolumeItemList list(2);
    list.PushBack(&first);
    list.PushBack(&second);

    engine.doSave(list);

    // a.txt is taken, so the first file gets a0.txt. The second finds both names taken and gets
    // a1.txt.
    EXPECT_EQ(filesBelow(temp.path()),
              (std::map<std::string, std::string>{{"a.txt", "old"}, {"a0.txt", "first"}, {"a1.txt", "second"}}));
    EXPECT_EQ(listener.questions, 0);
    // The hook must receive the name the file really got, since it works on the file at that path.
    EXPECT_EQ(first.postSaved, std::vector<std::string>{(temp / "a0.txt").string()});
    EXPECT_EQ(engine.FProcessedItems, 2);
}

TEST(SaveSelection, AYesToAllDoesNotCarryOverIntoTheNextSave)
{
    TempDir temp;
    TRecovery engine;
    TAnsweringListener listener;
    listener.reply = answer::yesToAll;
    engine.setListener(&listener);
    engine.SavePath = temp.path().string();
    engine.setOption(false, opt::autoRename);
    TSavedFile file("f.txt", "v1");
    TVolumeItemList list(1);
    list.PushBack(&file);
    WriteWholeFile(temp / "f.txt", "v0");
    // The file goes from v0 to v1 here, on the reply that covers the rest of this save.
    engine.doSave(list);
    listener.reply = answer::no;
    file.data = "v2";
    // The same engine saves again. Were the earlier reply still in force, v2 would be written
    // without a question; instead the second question is asked and answered with no, so v1 stays.
    engine.doSave(list);
    EXPECT_EQ(listener.questions, 2);
    EXPECT_EQ(ReadWholeFile(temp / "f.txt"), "v1");
}

// Threads made while it lives get a stack larger than any machine has, so
// that making one fails as it does where memory is short.
class TNoThreadsCanBeMade {
public:
    // Changes the default attributes of the whole process, which std::thread uses, so threads
    // started elsewhere in that time fail too. Keep its scope as short as possible.
    TNoThreadsCanBeMade()
    {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // 2 to the power of 46 bytes are 64 TiB.
        pthread_attr_setstacksize(&huge, size_t{1} << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    // Without putting the old attributes back, every later test that starts a thread with default
    // attributes would fail.
    ~TNoThreadsCanBeMade()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    // A copy would restore and destroy the same saved attributes a second time.
    TNoThreadsCanBeMade(const TNoThreadsCanBeMade&) = delete;
    TNoThreadsCanBeMade& operator=(const TNoThreadsCanBeMade&) = delete;

private:
    pthread_attr_t saved_{};
};

TEST(SaveSelection, WithoutAThreadForTheWriterEveryFileIsStillSaved)
{
    if (UsableProcessorCount() < 2) GTEST_SKIP() << "on one processor the save makes no writer thread";
    TempDir temp;
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    engine.SavePath = temp.path().string();
    TSavedFile first("a.txt", "first");
    TSavedFile second("b.txt", std::string(70000, 'b'));
    TVolumeItemList list(2);
    list.PushBack(&first);
    list.PushBack(&second);
    TLogCapture log;
    {
        const TNoThreadsCanBeMade noThreads;
        // Makes sure the obstacle works before relying on it. The constructor throws, so join is
        // not reached; if a thread could be made after all, it would be joined and the assertion
        // would end the test.
        ASSERT_THROW(std::thread([] {}).join(), std::system_error);
        engine.doSave(list);
    }
    // The save must do the writing itself when the thread cannot be started, without losing a file
    // or reporting a failure to the caller.
    EXPECT_EQ(filesBelow(temp.path()),
              (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", std::string(70000, 'b')}}));
    EXPECT_EQ(engine.FProcessedItems, 2);
    EXPECT_TRUE(log.contains("no writer thread"));
}

// A found file that dates itself, as the file systems' PostSave does, and
// may run a step of the test just before its data is read.
class TDatedFile : public TSavedFile {
    VESTREL_CLASS(TDatedFile)
public:
    TDatedFile(const std::string& name, const std::string& content, uint32_t modified)
        : TSavedFile(name, content), modified_(modified)
    {
    }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override
    {
        // The function is cleared before it is called, so it runs once even if the file is read in
        // several chunks.
        if (beforeRead) std::exchange(beforeRead, nullptr)();
        return TSavedFile::readfileAt(buffer, count, offset);
    }
    void PostSave(const std::string& target) override
    {
        TSavedFile::PostSave(target);
        // Writing changes the modification time, so this date lasts only if the hook runs after
        // the last write. The tests that compare times depend on that order.
        SetFileDateUnix(target, modified_, 0, modified_);
    }
    std::function<void()> beforeRead;

private:
    uint32_t modified_;
};

// Every regular file below root with its content and modification time.
std::map<std::string, std::pair<std::string, int64_t>> datedFilesBelow(const fs::path& root)
{
    std::map<std::string, std::pair<std::string, int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // The times are compared in whole seconds.
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0)
            files[fs::relative(entry.path(), root).string()] = {ReadWholeFile(entry.path()), info.st_mtime};
    }
    return files;
}

// On one processor the save writes each file itself; on more a writer
// thread writes the small ones while the next are read. Both give the same
// files, contents, times and counts, files of one folder above and below
// the writer's buffer size mixed.
TEST(SaveSelection, OnOneProcessorAndOnTwoTheSaveGivesTheSameFilesTimesAndCounts)
{
    cpu_set_t usable;
    // Asks for the processors this process may really use, which can be fewer than the machine
    // has, as in a container.
    ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
    if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "needs two processors";
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &usable)) processors.push_back(cpu);

    // Runs one complete save of the same tree on the given number of processors and returns what
    // can be compared: files with times, items, bytes and errors.
    const auto saveOn = [&](size_t processorCount, const fs::path& target) {
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (size_t i = 0; i < processorCount; ++i) CPU_SET(processors[i], &chosen);
        // On Linux this binds the calling thread, and threads it starts inherit the choice. It has
        // to happen before the engine is made and the save begins.
        EXPECT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
        TRecovery engine;
        TAnsweringListener listener;
        engine.setListener(&listener);
        engine.SavePath = target.string();
        TFakeItem folder("photos", nullptr, true);
        for (int i = 0; i < 12; ++i) {
            // Files 3, 7 and 11 are a little over 1 MiB, the others have 1000 bytes per number, so
            // file 0 is empty and the large ones stand between small ones.
            const size_t size = i % 4 == 3 ? 1048576 + 4096 * static_cast<size_t>(i) : 1000 * static_cast<size_t>(i);
            folder.addChild(new TDatedFile(Format("p%02d.bin", i), std::string(size, static_cast<char>('a' + i)),
                                           1500000000u + 86400u * static_cast<uint32_t>(i)));
        }
        TVolumeItemList list(1);
        list.PushBack(&folder);
        engine.doSave(list);
        // Gives the processors back before returning, so that the second run and later tests are
        // not confined.
        EXPECT_EQ(sched_setaffinity(0, sizeof usable, &usable), 0);
        return std::make_tuple(datedFilesBelow(target), engine.FProcessedItems, engine.FProcessedBytes,
                               engine.FSaveParams->errorCount);
    };
    TempDir one, two;
    const auto alone = saveOn(1, one.path());
    const auto beside = saveOn(2, two.path());
    EXPECT_EQ(std::get<0>(alone).size(), 12u);
    // Each file is dated one day after the one before, so p05.bin must carry the start time plus
    // five days. A time set on the wrong file would show.
    EXPECT_EQ(std::get<0>(alone).at("photos/p05.bin").second, 1500000000 + 5 * 86400);
    EXPECT_EQ(std::get<1>(alone), 12);
    EXPECT_EQ(std::get<3>(alone), 0);
    // The paths are relative to each save folder, so the two results can be compared as a whole.
    EXPECT_EQ(alone, beside);
}

// A folder of the save is opened once for all its files: swapped for a
// link to a folder outside after its first file, the files after it still
// land in the folder that was opened, and nothing lands outside.
TEST(SaveSelection, AFolderSwappedForALinkWhileItsFilesAreSavedKeepsTakingThemAsOpened)
{
    TempDir temp;
    const fs::path outside = temp.path() / "outside";
    const fs::path target = temp.path() / "target";
    // The link needs a real folder to point to, so that files opened by path would land there and
    // be noticed.
    fs::create_directories(outside / "photos");
    fs::create_directories(target);
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    engine.SavePath = target.string();
    TFakeItem folder("photos", nullptr, true);
    std::vector<TDatedFile*> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(new TDatedFile(Format("p%d.bin", i), std::string(100 + i, 'x'), 1500000000u));
        folder.addChild(files.back());
    }
    // Runs when the second file is about to be read, after the save has opened the folder. The
    // rename moves that folder away and the link takes its old name.
    files[1]->beforeRead = [&] {
        fs::rename(target / "photos", target / "moved");
        fs::create_directory_symlink(outside / "photos", target / "photos");
    };
    TVolumeItemList list(1);
    list.PushBack(&folder);
    engine.doSave(list);
    EXPECT_TRUE(fs::is_empty(outside / "photos")) << "written through the swapped link";
    // The six files are in the renamed folder, those saved after the swap included, because an
    // open folder stays the same one whatever its name becomes.
    EXPECT_EQ(filesBelow(target / "moved").size(), 6u);
    EXPECT_EQ(engine.FProcessedItems, 6);
}

TEST(SaveSelection, ASaveFolderThatDoesNotExistYetIsMadeFirst)
{
    // A selection of a file beside a folder, as the table of a volume's
    // root gives it: the file lands in the save folder itself.
    TempDir temp;
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    TSavedFile file("top.txt", "at the top");
    TFakeItem folder("sub", nullptr, true);
    addFile(folder, "inner.txt", "one level down");
    TVolumeItemList list(2);
    list.PushBack(&file);
    list.PushBack(&folder);

    // Two levels are missing here, so making just the last one would fail.
    engine.SavePath = (temp / "new" / "deeper").string();
    engine.doSave(list);
    EXPECT_EQ(filesBelow(temp / "new" / "deeper"),
              (std::map<std::string, std::string>{{"top.txt", "at the top"}, {"sub/inner.txt", "one level down"}}));
    EXPECT_EQ(engine.FSaveParams->errorCount, 0);

    // A folder that cannot be made saves nothing and counts as a failure.
    WriteWholeFile(temp / "plain", "a file, not a folder");
    TLogCapture log;
    engine.SavePath = (temp / "plain" / "below").string();
    engine.doSave(list);
    // The same engine had saved two files before, so these counts also show that each save starts
    // from zero.
    EXPECT_EQ(engine.FSaveParams->errorCount, 1);
    EXPECT_TRUE(log.contains("cannot be created; nothing is saved"));
    EXPECT_EQ(engine.FProcessedItems, 0);
}

// Started through pkexec the engine runs as root for a user: what it saves
// into that user's folder is theirs, folders and files at every depth.
TEST(SaveSelection, StartedThroughPkexecTheSavedFilesBelongToTheUser)
{
    // The ownership of a file can be given to another user by root alone.
    if (::geteuid() != 0) GTEST_SKIP() << "pkexec starts the program as root; this test runs as a user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir temp;
    const fs::path home = temp / "home";
    fs::create_directories(home);
    // The home folder belongs to the user, while the process making files in it is root. Without a
    // change of owner the results would belong to root.
    ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::setenv("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str(), 1);
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    TSavedFile file("top.txt", "at the top");
    TFakeItem folder("sub", nullptr, true);
    addFile(folder, "inner.txt", "one level down");
    TVolumeItemList list(2);
    list.PushBack(&file);
    list.PushBack(&folder);
    // This folder does not exist yet, so the engine makes it too, and it must belong to the user
    // like its content.
    engine.SavePath = (home / "recovered").string();
    engine.doSave(list);
    ::unsetenv("PKEXEC_UID");

    ASSERT_EQ(filesBelow(home / "recovered").size(), 2u);
    for (const fs::path& saved : {home / "recovered", home / "recovered" / "top.txt", home / "recovered" / "sub",
                                  home / "recovered" / "sub" / "inner.txt"}) {
        struct stat status {};
        // lstat looks at the entry itself, so a link would not be mistaken for the file it points
        // to.
        ASSERT_EQ(::lstat(saved.c_str(), &status), 0) << saved;
        EXPECT_EQ(status.st_uid, nobody->pw_uid) << saved;
        EXPECT_EQ(status.st_gid, nobody->pw_gid) << saved;
    }
}

// A 2 MiB ext2 file system mounted on a loop device for the time of a test.
class FullTarget : public ::testing::Test {
protected:
    // Needs the rights to attach and mount, and skips the test where they are lacking. TearDown
    // runs after a skip too, so each step records what it achieved for the cleanup.
    void SetUp() override
    {
        // Works on a copy, because mounting and saving change the image.
        fs::copy_file(FixturePath("engine_images", "full.img"), temp / "full.img");
        fs::create_directories(mountPoint);
        const auto attach = RunTool({"losetup", "--find", "--show", (temp / "full.img").string()});
        if (attach.exitCode != 0) GTEST_SKIP() << "no loop device available: " << attach.output;
        // Cuts the line break off the tool's output, as it would otherwise become part of the
        // device path.
        loopDevice = attach.output.substr(0, attach.output.find('\n'));
        const auto mounted = RunTool({"mount", loopDevice, mountPoint.string()});
        if (mounted.exitCode != 0) GTEST_SKIP() << "cannot mount a loop device here: " << mounted.output;
        isMounted = true;
    }
    void TearDown() override
    {
        // The file system has to be unmounted first, since a mounted loop device is in use and is
        // not released right away.
        if (isMounted) RunTool({"umount", mountPoint.string()});
        if (!loopDevice.empty()) RunTool({"losetup", "-d", loopDevice});
    }

    TempDir temp;
    // Initialised from temp, so it has to stay below it in the class.
    fs::path mountPoint = temp / "mnt";
    std::string loopDevice;
    bool isMounted = false;
};

TEST_F(FullTarget, AFullDestinationAsksAndWritesTheFileAgainInTheNewFolder)
{
    TempDir elsewhere;
    TRecovery engine;
    TAnsweringListener listener;
    listener.engine = &engine;
    listener.diskFullReply = answer::diskFullGoOn;
    listener.nextSavePath = elsewhere.path().string();
    engine.setListener(&listener);
    engine.SavePath = mountPoint.string();
    // 3 MiB cannot fit on the 2 MiB file system, so the disk fills up in the middle of this one
    // file.
    std::string content(3 * 1024 * 1024, '\0');
    // 251 does not divide the usual block sizes, so a block written at the wrong offset, or left
    // over from the first attempt, changes the content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    TFakeItem folder("photos", nullptr, true);
    auto* file = addFile(folder, "big.bin", content);
    TVolumeItemList list(1);
    list.PushBack(&folder);

    engine.doSave(list);

    EXPECT_EQ(listener.diskFullQuestions, 1);
    EXPECT_EQ(ReadWholeFile(elsewhere / "photos/big.bin"), content);
    // The hook runs once, for the complete copy. The cut one in the first folder must not get it.
    EXPECT_EQ(file->postSaved, std::vector<std::string>{(elsewhere / "photos/big.bin").string()});
    EXPECT_EQ(engine.FSaveParams->errorCount, 0);
    // Bytes written before the disk was full are not counted a second time when the file starts
    // again.
    EXPECT_EQ(engine.FProcessedBytes, static_cast<int64_t>(content.size()));
}

// Small files are written while the next ones are read: the one that meets
// the full disk is named and asked about once, and it and every file after
// it land whole in the new folder, those before it in the first.
TEST_F(FullTarget, AFileCutShortWhileTheNextAreReadGoesOnInTheNewFolderWithThoseAfterIt)
{
    TLogCapture log;
    TempDir elsewhere;
    TRecovery engine;
    TAnsweringListener listener;
    listener.engine = &engine;
    listener.diskFullReply = answer::diskFullGoOn;
    listener.nextSavePath = elsewhere.path().string();
    engine.setListener(&listener);
    engine.SavePath = mountPoint.string();
    TFakeItem folder("photos", nullptr, true);
    std::map<std::string, std::string> originals;
    // 16 files of 256 KiB are 4 MiB, twice the size of the file system, so the disk fills up
    // somewhere in the middle of the row.
    for (int i = 0; i < 16; ++i) {
        const std::string name = Format("p%02d.bin", i);
        std::string content(256 * 1024, static_cast<char>('a' + i));
        // The name at the start ties the content to its file, so data written under a neighbour's
        // name is found out.
        content.replace(0, name.size(), name);
        addFile(folder, name, content);
        originals["photos/" + name] = content;
    }
    TVolumeItemList list(1);
    list.PushBack(&folder);

    engine.doSave(list);

    EXPECT_EQ(listener.diskFullQuestions, 1);
    EXPECT_EQ(engine.FSaveParams->errorCount, 0);
    EXPECT_EQ(engine.FProcessedItems, 16);
    EXPECT_EQ(engine.FProcessedBytes, 16 * 256 * 1024);
    const auto first = filesBelow(mountPoint);
    const auto second = filesBelow(elsewhere.path());
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Together with the comparison below this shows that no file is in both folders: a cut copy
    // left in the first one would raise the sum above 16.
    EXPECT_EQ(first.size() + second.size(), originals.size());
    std::map<std::string, std::string> all = first;
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all, originals);
    // The new folder holds the file that was cut and all after it.
    const std::string cut = second.begin()->first;
    // The two-digit names sort in the order of saving, so the last file in the first folder must
    // come before the first one in the second.
    EXPECT_LT(first.rbegin()->first, cut);
    EXPECT_TRUE(log.contains("Write error occured saving file " + (mountPoint / cut).string()));
    // One file was interrupted, so one message is expected. The files read ahead behind it were
    // not begun on the full disk and must not be reported.
    EXPECT_EQ(log.count("incomplete file "), 1u);
}

TEST_F(FullTarget, StoppingAtTheDiskFullQuestionCountsTheIncompleteFile)
{
    TRecovery engine;
    // The listener's default reply to a full disk is to stop, and with no new path set it needs no
    // engine pointer.
    TAnsweringListener listener;
    engine.setListener(&listener);
    engine.SavePath = mountPoint.string();
    TSavedFile file("big.bin", std::string(3 * 1024 * 1024, 'z'));
    TVolumeItemList list(1);
    list.PushBack(&file);

    engine.doSave(list);

    EXPECT_EQ(listener.diskFullQuestions, 1);
    EXPECT_EQ(engine.FSaveParams->errorCount, 1);
    EXPECT_TRUE(engine.FSaveParams->cancelOperation);
    EXPECT_TRUE(file.postSaved.empty());
}

TEST_F(FullTarget, TheFreeSpaceCheckRefusesASelectionThatDoesNotFit)
{
    TLogCapture log(TLogLevel::Error);
    TRecovery engine;
    engine.SavePath = mountPoint.string();
    // The check is an option. Switched on, it compares the size of the whole selection with the
    // free space before the first file is made.
    engine.setOption(true, opt::checkDiskFullOnSave);
    TSavedFile file("big.bin", std::string(3 * 1024 * 1024, 'z'));
    TVolumeItemList list(1);
    list.PushBack(&file);

    engine.doSave(list);

    EXPECT_TRUE(log.contains("no enough disk space for saving files (freespace="));
    // 3 times 1024 times 1024 bytes are 3145728.
    EXPECT_TRUE(log.contains(", overAllSize=3145728)!"));
    EXPECT_FALSE(fs::exists(mountPoint / "big.bin"));
}

TEST_F(FullTarget, TheEngineRefusesToSaveOntoTheDiskItReads)
{
    TLogCapture log(TLogLevel::Error);
    TImageDisk disk((temp / "full.img").string());
    // The disk is read through the image file, but the mount shows the loop device. Naming the
    // device lets the engine see that the save folder lies on this disk.
    disk.setDevicePath(loopDevice);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.SavePath = mountPoint.string();
    TSavedFile file("f.bin", "data");
    TVolumeItemList list(1);
    list.PushBack(&file);

    engine.doSave(list);

    EXPECT_TRUE(log.contains("lies on the disk being read; nothing is saved"));
    EXPECT_FALSE(fs::exists(mountPoint / "f.bin"));
    EXPECT_EQ(engine.FProcessedItems, 0);
}

// An overlay whose upper layer lies on the mounted source: what is written
// into the overlay lands on the source, so the save is refused; one whose
// layers lie elsewhere is saved into.
TEST_F(FullTarget, AnOverlayWhoseLayersLieOnTheSourceIsRefused)
{
    fs::create_directories(temp / "lower");
    fs::create_directories(temp / "elsewhere" / "upper");
    fs::create_directories(temp / "elsewhere" / "work");
    fs::create_directories(mountPoint / "upper");
    fs::create_directories(mountPoint / "work");
    // The upper and work folders of an overlay have to be on the same file system, so both are
    // taken from one base folder.
    const auto mountOverlay = [&](const fs::path& layers, const fs::path& at) {
        fs::create_directories(at);
        return RunTool({"mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=" + (temp / "lower").string() + ",upperdir=" + (layers / "upper").string() +
                            ",workdir=" + (layers / "work").string(),
                        at.string()});
    };
    const auto onSource = mountOverlay(mountPoint, temp / "overlay");
    if (onSource.exitCode != 0) GTEST_SKIP() << "no overlay mount here: " << onSource.output;
    const auto apart = mountOverlay(temp / "elsewhere", temp / "apart");
    TImageDisk disk((temp / "full.img").string());
    disk.setDevicePath(loopDevice);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    TSavedFile file("f.bin", "data");
    TVolumeItemList list(1);
    list.PushBack(&file);
    {
        // The capture ends with this block, before the permitted save below.
        TLogCapture log(TLogLevel::Error);
        engine.SavePath = (temp / "overlay").string();
        engine.doSave(list);
        EXPECT_TRUE(log.contains("lies on the disk being read; nothing is saved"));
    }
    EXPECT_FALSE(fs::exists(mountPoint / "upper" / "f.bin"));
    // The second overlay is an addition: if it could not be mounted, the refusal has been tested
    // all the same.
    if (apart.exitCode == 0) {
        engine.SavePath = (temp / "apart").string();
        engine.doSave(list);
        // Read from the upper layer and not through the overlay, which shows where the written
        // data really ends up.
        EXPECT_EQ(ReadWholeFile(temp / "elsewhere" / "upper" / "f.bin"), "data");
        RunTool({"umount", (temp / "apart").string()});
    }
    // The overlay keeps the source mount busy, so it has to go before TearDown unmounts that.
    RunTool({"umount", (temp / "overlay").string()});
}

// The folder the user chose holds the save folder; a thread swaps it for a
// link into the mounted source again and again while saves run: nothing
// lands on the source, and what is saved lands below the chosen folder.
TEST_F(FullTarget, AFolderSwappedForALinkIntoTheSourceDuringSavesLeadsNowhere)
{
    TImageDisk disk((temp / "full.img").string());
    disk.setDevicePath(loopDevice);
    TRecovery engine;
    TAnsweringListener listener;
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    const auto sourceEntries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(mountPoint)) names.insert(entry.path().string());
        return names;
    };
    // A fresh file system already has entries of its own, so the test compares with this state and
    // does not expect an empty folder.
    const std::set<std::string> before = sourceEntries();
    const fs::path chosen = temp / "chosen";
    fs::create_directories(chosen);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const fs::path kept = temp / "chosen.real";
        // The folder is itself most of the time, so that saves get through
        // between the swaps on a loaded machine too.
        while (!done) {
            // Fails while the chosen folder is missing or its other name is taken by a folder with
            // content; the loop then simply tries again.
            if (::rename(chosen.c_str(), kept.c_str()) != 0) continue;
            // The result is ignored on purpose: a save may have made the folder anew since the
            // rename, and then no link can be placed.
            static_cast<void>(::symlink(mountPoint.c_str(), chosen.c_str()));
            // The link stands for about 100 microseconds and the real folder for about 300, so
            // roughly three quarters of the time a save can get through.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::unlink(chosen.c_str());
            ::rename(kept.c_str(), chosen.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    TSavedFile file("top.txt", "at the top");
    TFakeItem folder("sub", nullptr, true);
    addFile(folder, "inner.txt", "one level down");
    TVolumeItemList list(2);
    list.PushBack(&file);
    list.PushBack(&folder);
    int saved = 0;
    for (int round = 0; round < 150; ++round) {
        // Each round has its own folder, so files of earlier rounds cause no question and each
        // success can be counted separately.
        engine.SavePath = (chosen / ("round" + std::to_string(round))).string();
        engine.doSave(list);
        // A round counts as saved when both files are through. Rounds that were refused or failed
        // because of a swap are allowed.
        saved += engine.FProcessedItems == 2 ? 1 : 0;
    }
    done = true;
    // The thread uses local variables of this test and moves the folders, so it must have ended
    // before anything is checked.
    swapper.join();
    EXPECT_EQ(sourceEntries(), before);
    // Without one successful round the test would pass even if nothing were ever saved.
    EXPECT_GT(saved, 0) << "the swaps left no moment to save";
    // A save that found the chosen folder gone for a moment made it anew,
    // and the swapper's folder then kept its other name.
    int found = 0;
    for (int round = 0; round < 150; ++round) {
        const fs::path inner = fs::path("round" + std::to_string(round)) / "sub" / "inner.txt";
        found += fs::exists(chosen / inner) || fs::exists(temp / "chosen.real" / inner) ? 1 : 0;
    }
    // More may be found than were counted, since a round can have saved the inner file and failed
    // on the other.
    EXPECT_GE(found, saved);
}

// A 20 MiB ext2 file system mounted on a loop device, and a tree of eight
// folder levels with 1 MiB files that does not fit on it.
class DeepSave : public ::testing::Test {
protected:
    // 8 levels with 4 files of 1 MiB are 32 MiB for a 20 MiB file system.
    static constexpr int Levels = 8;
    static constexpr int FilesPerLevel = 4;

    void SetUp() override
    {
        test::CreateImage(temp / "dest.img", 20 << 20);
        // The option -F makes the tool accept a plain file in place of a device.
        const auto made = RunTool({"mke2fs", "-q", "-F", "-t", "ext2", (temp / "dest.img").string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        loop.emplace(temp / "dest.img");
        if (loop->device().empty()) GTEST_SKIP() << loop->error();
        mount.emplace(loop->device(), temp / "mnt", std::vector<std::string>{"-t", "ext2"});
        if (!mount->mounted()) GTEST_SKIP() << mount->error();
        TFakeItem* folder = &root;
        std::string path = "top";
        for (int level = 0; level < Levels; ++level) {
            for (int i = 0; i < FilesPerLevel; ++i) {
                const std::string name = "f" + std::to_string(i) + ".bin";
                std::string content(1 << 20, static_cast<char>('a' + level));
                // The letter tells the level and the name tells the file within it, so no two
                // files of the tree have equal content.
                content.replace(0, name.size(), name);
                addFile(*folder, name, content);
                originals[path + "/" + name] = content;
            }
            folder = folder->add("level" + std::to_string(level), true);
            path += "/level" + std::to_string(level);
        }
        list.PushBack(&root);
        listener.engine = &engine;
        engine.setListener(&listener);
        engine.SavePath = (temp / "mnt").string();
        engine.setOption(false, opt::autoRename);
        // Every progress report reaches the listener.
        engine.setProgressClock([now = TRecovery::Clock::time_point()]() mutable { return now += std::chrono::seconds(3); });
    }

    // Every file in the destination is whole: none is cut short, none holds
    // another's data.
    void expectOnlyWholeFiles(const std::map<std::string, std::string>& saved)
    {
        for (const auto& [path, content] : saved) {
            ASSERT_TRUE(originals.count(path)) << path;
            // Compared as a plain condition, so that a failure does not print two contents of 1
            // MiB.
            EXPECT_TRUE(content == originals[path]) << path << " is not the whole file";
        }
        EXPECT_EQ(engine.FProcessedItems, static_cast<int64_t>(saved.size()));
    }

    // The order matters: members are destroyed in reverse, so the file system is unmounted before
    // its loop device is released, and the image in temp goes last.
    TempDir temp;
    std::optional<test::TLoopDevice> loop;
    std::optional<test::TMount> mount;
    TFakeItem root{"top", nullptr, true};
    TVolumeItemList list{1};
    std::map<std::string, std::string> originals;
    TRecovery engine;
    TAnsweringListener listener;
};

TEST_F(DeepSave, StopOnTheDiskFullQuestionEndsTheSaveAndRemovesTheCutFile)
{
    TLogCapture log;
    engine.doSave(list);
    EXPECT_EQ(listener.diskFullQuestions, 1);
    EXPECT_TRUE(engine.FSaveParams->cancelOperation);
    EXPECT_EQ(engine.FSaveParams->removedFiles, 1);
    EXPECT_EQ(log.count("incomplete file "), 1u);
    const auto saved = filesBelow(temp / "mnt");
    // More than two levels were saved, so the disk became full deep in the tree and the stop had
    // to end several nested folders.
    EXPECT_GT(saved.size(), 8u);
    EXPECT_LT(saved.size(), originals.size());
    expectOnlyWholeFiles(saved);
    EXPECT_TRUE(log.contains(Format("%d file(s) saved, 0 of them damaged, 1 incomplete file(s) removed", saved.size())));
}

TEST_F(DeepSave, CancelOnTheOverwriteQuestionIsAskedOnce)
{
    fs::create_directories(temp / "mnt/top/level0/level1");
    // This file is in the third level. It stops the save there with a question, while the eight
    // files above it have no counterpart and are saved before.
    WriteWholeFile(temp / "mnt/top/level0/level1/f0.bin", "older");
    listener.reply = answer::cancel;
    engine.doSave(list);
    EXPECT_EQ(listener.questions, 1);
    EXPECT_EQ(ReadWholeFile(temp / "mnt/top/level0/level1/f0.bin"), "older");
    auto saved = filesBelow(temp / "mnt");
    // Taken out because it holds the older text and would not pass the check for whole files.
    saved.erase("top/level0/level1/f0.bin");
    // The two levels above were saved; nothing after the question.
    EXPECT_EQ(saved.size(), 2u * FilesPerLevel);
    expectOnlyWholeFiles(saved);
    EXPECT_EQ(engine.FProcessedItems, 2 * FilesPerLevel);
}

TEST_F(DeepSave, StopEndsTheSaveAtTheNextFileFromAnyDepth)
{
    // Stops at the first, third and fourth folder level.
    for (const size_t stopAt : {2u, 9u, 15u}) {
        SCOPED_TRACE(stopAt);
        // Files of the round before would raise questions and would be counted towards the stop.
        fs::remove_all(temp / "mnt/top");
        size_t filesAtStop = 0;
        listener.stopped = false;
        listener.stopWhen = [&] {
            // Counted anew at each report. The listener does not ask again after the stop, so the
            // variable keeps the number at that moment.
            filesAtStop = 0;
            if (fs::exists(temp / "mnt/top"))
                for (const auto& entry : fs::recursive_directory_iterator(temp / "mnt/top"))
                    filesAtStop += entry.is_regular_file();
            return filesAtStop >= stopAt;
        };
        engine.doSave(list);
        // Equal and not merely at least: a report came before a further file was made, so the stop
        // took effect without delay.
        EXPECT_EQ(filesAtStop, stopAt);
        const auto saved = filesBelow(temp / "mnt");
        EXPECT_LE(saved.size(), filesAtStop);
        // The newest file may still have been in progress at the stop and is then removed, so one
        // file fewer is allowed but not two.
        EXPECT_GE(saved.size() + 1, filesAtStop);
        EXPECT_TRUE(engine.FSaveParams->cancelOperation);
        expectOnlyWholeFiles(saved);
    }
}

}  // namespace
}  // namespace vestrel
