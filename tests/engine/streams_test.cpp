// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lang.h"
#include "engine/dbsession.h"
#include "engine/substream.h"
#include "engine/volumeitemstream.h"
#include "enginetest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::TFakeItem;
using test::TFakeVolume;
using test::TLogCapture;

// Drives two stream views that never write, one over a volume item's data and one over another
// stream from a base offset, then the choice between media and sound playback and the life of a
// scan session's database. The stream tests keep one stream for a whole sequence, so each step
// starts at the position the step before it left. The playback test swaps a process-wide player in
// and out, and the session test reads its log only after the session has been destroyed.
TEST(VolumeItemStream, ReadsAndSeeksOverTheItemsData)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem item("ten", &volume, false, 10);
    item.data = "0123456789";
    TVolumeItemStream stream(&item);
    char buffer[100] = {};

    struct Step {
        int64_t seekOffset;
        TSeekOrigin origin;
        int64_t expectedPosition;
        int32_t readCount;
        std::string expectedData;
    };
    // The rows depend on their order. After "6789" the position is 10, the next row moves it to
    // 20, and -17 from there gives 3, where two bytes read "34". Seeking past either end is
    // accepted and reported as it is, even as -20, and the read that follows returns nothing.
    const Step steps[] = {
        {0, TSeekOrigin::Beginning, 0, 100, "0123456789"},
        {0, TSeekOrigin::Current, 10, 100, ""},
        {-4, TSeekOrigin::End, 6, 10, "6789"},
        {20, TSeekOrigin::Beginning, 20, 10, ""},
        {-17, TSeekOrigin::Current, 3, 2, "34"},
        {-30, TSeekOrigin::End, -20, 5, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.expectedPosition);
        EXPECT_EQ(stream.Seek(step.seekOffset, step.origin), step.expectedPosition);
        const int32_t done = stream.Read(buffer, step.readCount);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(done)), step.expectedData);
    }
    EXPECT_EQ(stream.Write("xy", 2), 0);
    // Resizing is ignored in the same way as writing: the size stays 10 and the item's bytes stay
    // untouched.
    stream.SetSize(3);
    EXPECT_EQ(stream.GetSize(), 10);
    EXPECT_EQ(item.data, "0123456789");
}

TEST(VolumeItemStream, AnUnreadableItemIsAnErrorNotAnEnd)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem item("broken", &volume, false, 10);  // claims 10 bytes, reads none
    TVolumeItemStream stream(&item);
    char buffer[4];
    EXPECT_THROW(stream.Read(buffer, 4), EReadError);
    // The failed read must not advance the stream, or a retry would begin at the wrong byte.
    EXPECT_EQ(stream.position, 0);
}

TEST(SubStream, ShowsTheSourceFromItsBase)
{
    TMemoryStream source;
    std::string bytes(1500, '\0');
    // The letters repeat every 26 bytes, so a wrong base shows up in the text: offset 1100 holds
    // "ijkl", while offset 100 holds "wxyz".
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    source.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    TSubStream window(&source, 1000);
    EXPECT_EQ(window.Seek(0, TSeekOrigin::End), 500);
    EXPECT_EQ(window.Seek(100, TSeekOrigin::Beginning), 100);
    // The window has no data of its own and moves the source: 1000 for the base plus 100.
    EXPECT_EQ(source.GetPosition(), 1100);
    char buffer[4];
    ASSERT_EQ(window.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), bytes.substr(1100, 4));
    EXPECT_EQ(window.Seek(-4, TSeekOrigin::Current), 100);
    EXPECT_EQ(window.GetSize(), 500);
    EXPECT_EQ(window.Write("x", 1), 0);
    // A target before the window's start yields -1, unlike the item stream above, which returns
    // the negative position.
    EXPECT_EQ(window.Seek(-2000, TSeekOrigin::Beginning), -1);
}

class TRecordingPlayer : public ISoundPlayer {
public:
    void playMedia(const std::string& fileName) override { calls.push_back("media:" + fileName); }
    void playSound(const std::string& fileName) override { calls.push_back("sound:" + fileName); }
    std::vector<std::string> calls;
};

TEST(SoundPreview, Mp3GoesToTheMediaPathAndTheNameStaysWhole)
{
    TRecordingPlayer player;
    PlaySoundFile("/tmp/before.mp3");
    setSoundPlayer(&player);
    // The extension is matched without regard to case. In the last name the text after the final
    // dot is more than "mp3", so it takes the sound path, and its quote must arrive unchanged.
    for (const char* name : {"/tmp/A Song.MP3", "/tmp/ding.wav", "/tmp/noext", "/tmp/x.mp3\" type waveaudio"})
        PlaySoundFile(name);
    // The player is a local object, so it is taken out before it dies. Calls made before and after
    // its registration must leave no entry.
    setSoundPlayer(nullptr);
    PlaySoundFile("/tmp/after.wav");
    EXPECT_EQ(player.calls, (std::vector<std::string>{"media:/tmp/A Song.MP3", "sound:/tmp/ding.wav",
                                                      "sound:/tmp/noext", "sound:/tmp/x.mp3\" type waveaudio"}));
}

TEST(ScanSession, FileNameIsTheDateAndTimeMadeSafe)
{
    TLogCapture log(TLogLevel::Info);
    test::TempDir dir;
    {
        TDBSession session(dir.path().string());
        EXPECT_EQ(session.folder, dir.path().string());
        EXPECT_TRUE(session.enabled);
        const std::string& name = session.fileName;
        // The prefix has 13 characters and the extension 4, so more than 17 means that something
        // stands between them. It also keeps the size() - 4 below from wrapping around.
        ASSERT_GT(name.size(), 17u);
        EXPECT_EQ(name.rfind("scan session ", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".fdb");
        EXPECT_EQ(name.find_first_of(":/"), std::string::npos) << name;
        EXPECT_NE(name.find('_'), std::string::npos) << name;

        class TCountingDatabase : public TSessionDatabase {
        public:
            explicit TCountingDatabase(int& freed) : freed_(freed) {}
            ~TCountingDatabase() override { ++freed_; }

        private:
            int& freed_;
        };
        int freed = 0;
        session.database = std::make_unique<TCountingDatabase>(freed);
        // The fake database counts through a reference to freed, which is declared after session
        // and therefore destroyed before it. Closing here ends that use in time.
        session.CloseDatabase();
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(session.database, nullptr);
    }
    // The test calls CloseDatabase once, and the second line appears by the time the session has
    // left its scope.
    EXPECT_EQ(log.count("CloseDatabase"), 2u);
}

}  // namespace
}  // namespace vestrel
