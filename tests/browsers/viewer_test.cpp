// SPDX-License-Identifier: GPL-3.0-or-later
// The file viewer over items of a FAT32 image made by mtools: the text page
// equals the file's lines, the hex page the bytes xxd gives, the UTF-16 page
// what iconv makes of the file; streams handed over are freed once each;
// the mode stays for the next item; dropped results empty the view; and a
// 1 GiB item reads only the rows shown.
#include <gtest/gtest.h>

#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <cstring>

#include "browsers/binhexview.h"
#include "browsers/viewerwindow.h"
#include "browserstest.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "engine/volumeitemstream.h"
#include "filesystems/fat.h"
#include "itemwindowstest.h"

namespace vestrel::test {
namespace {

std::filesystem::path Fixture(const std::string& name) { return FixturePath("item_windows", name); }

// A stream of size bytes that are all zero, counting what is read of it and
// its destruction; fails every read at and beyond failFrom.
class TCountingStream final : public TStream {
public:
    TCountingStream(int64_t size, int* frees) : size_(size), frees_(frees) {}
    ~TCountingStream() override { ++*frees_; }
    int32_t Read(void* buffer, int32_t count) override
    {
        if (position_ >= failFrom) throw EReadError("unreadable");
        const int32_t n = static_cast<int32_t>(std::clamp<int64_t>(size_ - position_, 0, count));
        std::memset(buffer, 0, static_cast<size_t>(n));
        position_ += n;
        bytesRead += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        const int64_t base = origin == TSeekOrigin::Beginning ? 0 : origin == TSeekOrigin::Current ? position_ : size_;
        position_ = base + offset;
        return position_;
    }
    int64_t bytesRead = 0;
    int64_t failFrom = INT64_MAX;

private:
    int64_t size_;
    int64_t position_ = 0;
    int* frees_;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ViewerTest : public ::testing::Test {
protected:
    ViewerTest() : fat(Fixture("fat32.img"))
    {
        form.show();
        form.resize(1600, 900);
        BrowsersProcessEvents();
    }
    // Shows the item as the view command does.
    TVolumeItem* view(const std::string& name)
    {
        TVolumeItem* item = ItemAt(fat.root(), name);
        if (!item) return nullptr;
        form.setStream(new TVolumeItemStream(item));
        form.OwnsStream = 1;
        BrowsersProcessEvents();
        return item;
    }
    // Every row to the end of the item, scrolling down as a user does.
    std::vector<std::string> allRows()
    {
        std::vector<std::string> rows;
        TBinHexView& viewer = *form.viewer();
        viewer.scrollToOffset(0);
        do {
            const std::vector<QString> page = viewer.pageLines();
            if (!page.empty()) rows.push_back(page.front().toStdString());
        } while (viewer.lineDown());
        // The rows of the last page below its first.
        const std::vector<QString> last = viewer.pageLines();
        for (size_t i = 1; i < last.size(); ++i) rows.push_back(last[i].toStdString());
        return rows;
    }

    TWindowEnvironment environment;
    MountedVolume<TFATVolume> fat;
    TViewerForm form;
};

TEST_F(ViewerTest, StartsEmptyInHexMode)
{
    EXPECT_TRUE(form.RadioButtonHex->isChecked());
    EXPECT_EQ(form.viewer()->mode(), TBinHexView::vbmodeHex);
    EXPECT_TRUE(form.viewer()->pageLines().empty());
}

TEST_F(ViewerTest, TextPageEqualsTheLinesOfTheFile)
{
    ASSERT_TRUE(fat.mounted);
    ASSERT_NE(view("text.txt"), nullptr);
    form.RadioButtonText->setChecked(true);
    form.viewer()->TextWrap = false;
    const std::vector<std::string> expected = Lines(ReadWholeFile(Fixture("src/text.txt")));
    EXPECT_EQ(allRows(), expected);
    // Wrapped, the long lines continue on the next rows and nothing is lost.
    form.viewer()->TextWrap = true;
    std::string joined;
    for (const std::string& row : allRows()) joined += row;
    std::string expectedJoined;
    for (const std::string& line : expected) expectedJoined += line;
    EXPECT_EQ(joined, expectedJoined);
}

TEST_F(ViewerTest, HexRowsAreTheRowsOfXxd)
{
    ASSERT_TRUE(fat.mounted);
    ASSERT_NE(view("data.bin"), nullptr);
    ASSERT_EQ(form.viewer()->mode(), TBinHexView::vbmodeHex);
    // The offset in a column of its own, the bytes, and "." for every byte
    // that is no printable character: as xxd writes them.
    const ToolResult xxd = RunTool({"xxd", "-g1", "-u", Fixture("src/data.bin").string()});
    ASSERT_EQ(xxd.exitCode, 0);
    EXPECT_EQ(allRows(), Lines(xxd.output));
}

TEST_F(ViewerTest, UnicodePageIsWhatIconvMakesOfTheFile)
{
    ASSERT_TRUE(fat.mounted);
    ASSERT_NE(view("utf16.txt"), nullptr);
    form.RadioButtonUnicode->setChecked(true);
    form.viewer()->TextWrap = false;
    const ToolResult iconv = RunTool({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", Fixture("src/utf16.txt").string()});
    ASSERT_EQ(iconv.exitCode, 0);
    EXPECT_EQ(allRows(), Lines(iconv.output));
    EXPECT_EQ(Lines(iconv.output)[1], "Grüße aus dem Viewer");
}

TEST_F(ViewerTest, BinaryRowsAreAsWideAsTheView)
{
    ASSERT_TRUE(fat.mounted);
    ASSERT_NE(view("text.txt"), nullptr);
    form.RadioButtonBinary->setChecked(true);
    const int32_t width = form.viewer()->charsPerLine();
    std::string text = ReadWholeFile(Fixture("src/text.txt"));
    std::string joined;
    for (const std::string& row : allRows()) joined += QString::fromStdString(row).toLatin1().toStdString();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
    EXPECT_EQ(joined, text);
    EXPECT_EQ(QString::fromStdString(allRows().front()).size(), width);
}

TEST_F(ViewerTest, ATextFileOpensAsTextAndDataInTheModeChosenForData)
{
    ASSERT_TRUE(fat.mounted);
    ASSERT_NE(view("data.bin"), nullptr);
    EXPECT_TRUE(form.RadioButtonHex->isChecked());
    form.RadioButtonBinary->setChecked(true);
    ASSERT_NE(view("text.txt"), nullptr);
    EXPECT_EQ(form.viewer()->mode(), TBinHexView::vbmodeText);
    EXPECT_TRUE(form.RadioButtonText->isChecked());
    EXPECT_EQ(form.viewer()->pageLines().front().toStdString(), "The first line of the text.");
    ASSERT_NE(view("utf16.txt"), nullptr);
    EXPECT_EQ(form.viewer()->mode(), TBinHexView::vbmodeUnicode);
    ASSERT_NE(view("data.bin"), nullptr);
    EXPECT_EQ(form.viewer()->mode(), TBinHexView::vbmodeBinary) << "the user's choice for data";
    // Data shown as text: every byte that is no character is a dot.
    form.RadioButtonText->setChecked(true);
    for (const QString& line : form.viewer()->pageLines())
        for (const QChar c : line) EXPECT_TRUE(c == '.' || c == '\t' || c.isPrint() || c.isSurrogate()) << line.toStdString();
}

TEST_F(ViewerTest, TheWindowOpensOnTheScreen)
{
    QWidget owner;
    const QRect free = owner.screen()->availableGeometry();
    owner.setGeometry(free.right() - 100, free.bottom() - 100, 300, 200);
    owner.show();
    TViewerForm viewer(&owner);
    viewer.show();
    BrowsersProcessEvents();
    EXPECT_TRUE(free.contains(viewer.frameGeometry())) << viewer.frameGeometry().x() << "," << viewer.frameGeometry().y()
                                                       << " " << viewer.frameGeometry().width() << "x"
                                                       << viewer.frameGeometry().height();
}

TEST_F(ViewerTest, StreamsAreFreedOnceAndTheModeStaysForTheNextItem)
{
    int frees = 0;
    form.setStream(new TCountingStream(100, &frees));
    form.OwnsStream = 1;
    form.RadioButtonUnicode->setChecked(true);
    form.setStream(new TCountingStream(200, &frees));
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(form.viewer()->mode(), TBinHexView::vbmodeUnicode);
    EXPECT_TRUE(form.RadioButtonUnicode->isChecked());
    form.close();
    EXPECT_EQ(frees, 2);
    EXPECT_TRUE(form.viewer()->pageLines().empty());
    // Viewing after the close loads the new item.
    form.setStream(new TCountingStream(300, &frees));
    form.show();
    EXPECT_FALSE(form.viewer()->pageLines().empty());
    form.dropStream();
    EXPECT_EQ(frees, 3);
    EXPECT_EQ(form.stream(), nullptr);
    EXPECT_TRUE(form.viewer()->pageLines().empty());
    form.dropStream();
    EXPECT_EQ(frees, 3);
}

TEST_F(ViewerTest, AGibibyteItemReadsOnlyTheRowsShown)
{
    int frees = 0;
    auto* stream = new TCountingStream(int64_t{1} << 30, &frees);
    form.setStream(stream);
    form.OwnsStream = 1;
    TBinHexView& viewer = *form.viewer();
    for (auto mode : {TBinHexView::vbmodeHex, TBinHexView::vbmodeText, TBinHexView::vbmodeBinary,
                      TBinHexView::vbmodeUnicode}) {
        viewer.setMode(mode);
        viewer.verticalScrollBar()->setValue(viewer.verticalScrollBar()->maximum());
        EXPECT_FALSE(viewer.pageLines().empty()) << mode;
        viewer.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        viewer.repaint();
        EXPECT_GT(viewer.topOffset(), (int64_t{1} << 30) - (int64_t{1} << 24)) << mode;
    }
    EXPECT_LT(stream->bytesRead, int64_t{16} << 20);
    // Rows that cannot be read are marked, never shown as data.
    viewer.setMode(TBinHexView::vbmodeHex);
    stream->failFrom = 0;
    viewer.scrollToOffset(0);
    const std::vector<QString> rows = viewer.pageLines();
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.front().contains("?? ??")) << rows.front().toStdString();
    EXPECT_FALSE(rows.front().contains("00 00"));
}

}  // namespace
}  // namespace vestrel::test
