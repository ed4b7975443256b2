// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QImage>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <filesystem>

#include "browsers/picturehelpers.h"
#include "browsers/windowpictures.h"
#include "core/programenvironment.h"
#include "wizardtest.h"

namespace vestrel {
namespace {

// Checks the picture and window helpers by comparing small, hand-checkable inputs with exact
// results. The arithmetic on sizes, colours and rectangles needs no files and comes first. The
// loader tests share a fixture that writes PNG files into the images folder beside the test
// program, where the loaders look names up, and removes them afterwards. The last tests cover text
// shortening and window resizing, and take their widths from the application font, so they need a
// running QApplication.
struct FitCase {
    int sourceWidth, sourceHeight, boxWidth, boxHeight, width, height;
};

TEST(PictureHelpers, FitSizeIntoBoxKeepsProportionsAndNeverEnlarges)
{
    // The smaller of the two ratios decides: 1024x768 in 650x450 is held by its height, 450/768,
    // which gives 600x450, while 150x300 in 260x100 shrinks by a third to 50x100. A source smaller
    // than its box keeps its size, as 100x50 does.
    const FitCase cases[] = {
        {300, 150, 260, 260, 260, 130}, {100, 50, 260, 260, 100, 50},  {0, 10, 260, 260, 0, 0},
        {1024, 768, 1130, 874, 1024, 768}, {1024, 768, 650, 450, 600, 450}, {1024, 768, 2, 1, 0, 0},
        {150, 300, 260, 100, 50, 100},
    };
    for (const FitCase& c : cases) {
        // The same two variables carry the box in and the fitted size out, so each case starts
        // from fresh copies.
        int32_t width = c.boxWidth, height = c.boxHeight;
        FitSizeIntoBox(c.sourceWidth, c.sourceHeight, width, height);
        EXPECT_EQ(width, c.width) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x" << c.boxHeight;
        EXPECT_EQ(height, c.height) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x" << c.boxHeight;
    }
}

TEST(PictureHelpers, ScaleColorRoundsAndLimitsEachChannel)
{
    // 0xC0 is 192, and 192 * 1.2 = 230.4 becomes 230.
    EXPECT_EQ(ScaleColor(QColor(0xC0, 0xC0, 0xC0), 1.2), QColor(230, 230, 230));
    // 255 * 1.1 would be 280.5, so the channel stops at 255 instead of wrapping round.
    EXPECT_EQ(ScaleColor(QColor(255, 255, 255), 1.1), QColor(255, 255, 255));
    EXPECT_EQ(ScaleColor(QColor(201, 201, 192), 1.25), QColor(251, 251, 240));
    EXPECT_EQ(ScaleColor(QColor(201, 201, 192), 1.1), QColor(221, 221, 211));
}

TEST(PictureHelpers, ConfiguredColoursAreBlueGreenRed)
{
    // The highest byte is blue and the lowest red: 0xC0C9C9 holds blue 192, green 201 and red 201.
    EXPECT_EQ(ColorFromBGR(0xC0C9C9), QColor(201, 201, 192));
    EXPECT_EQ(BGRFromColor(QColor(201, 201, 192)), 0xC0C9C9u);
    const QColor fallback(1, 2, 3);
    EXPECT_EQ(ColorFromConfigText("$C0C9C9", fallback), QColor(201, 201, 192));
    EXPECT_EQ(ColorFromConfigText("0x0000FF", fallback), QColor(255, 0, 0));
    // Text without a prefix is read as decimal; 16711680 is 0xFF0000, which is pure blue in this
    // byte order.
    EXPECT_EQ(ColorFromConfigText("16711680", fallback), QColor(0, 0, 255));
    // A prefix without digits, a word, a number followed by letters and a value one above 0xFFFFFF
    // all yield the fallback, not a partly read colour.
    for (const char* bad : {"", "$", "red", "$1000000", "12abc"}) EXPECT_EQ(ColorFromConfigText(bad, fallback), fallback) << bad;
}

TEST(PictureHelpers, RectanglesOverlapOnlyWithAnInnerPointInCommon)
{
    const TRect a{0, 0, 10, 10};
    EXPECT_TRUE(RectsOverlap(a, {5, 5, 15, 15}));
    EXPECT_TRUE(RectsOverlap(a, {15, 15, 5, 5})) << "reversed corners are normalised";
    EXPECT_FALSE(RectsOverlap(a, {10, 0, 20, 10})) << "touching edges";
    EXPECT_FALSE(RectsOverlap(a, {20, 20, 30, 30}));
}

TEST(PictureHelpers, ScaleGraphicToFitKeepsTheAspectRatio)
{
    QImage wide(100, 50, QImage::Format_ARGB32);
    wide.fill(Qt::blue);
    // The image is scaled in place: 100x50 is limited by its width, 16/100, and so ends 8 high.
    ScaleGraphicToFit(wide, 16, 16);
    EXPECT_EQ(wide.size(), QSize(16, 8));
    EXPECT_EQ(wide.pixelColor(8, 4), QColor(Qt::blue));
    QImage tall(50, 100, QImage::Format_ARGB32);
    tall.fill(Qt::blue);
    ScaleGraphicToFit(tall, 16, 16);
    EXPECT_EQ(tall.size(), QSize(8, 16));
    // A null image has no size to take a ratio from; it has to come back null.
    QImage empty;
    ScaleGraphicToFit(empty, 16, 16);
    EXPECT_TRUE(empty.isNull());
}

// Pictures beside the test program, made by ImageMagick and removed again.
class PictureLoaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before images_ is set and keeps the test body from running.
        // TearDown still runs, but made_ is empty then, so it removes nothing.
        if (!test::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
        images_ = std::filesystem::path(GetExeDir()) / "images";
        std::filesystem::create_directories(images_);
    }
    void TearDown() override
    {
        // Only the files made here go; the folder stays, since it may hold other pictures.
        for (const auto& name : made_) std::filesystem::remove(images_ / (name + ".png"));
    }
    void Make(const std::string& name, const std::string& size)
    {
        // The name is noted before convert runs, so that a file left by a failed run is removed
        // too.
        made_.push_back(name);
        const auto result = test::RunTool({"convert", "-size", size, "xc:#3366CC", (images_ / (name + ".png")).string()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    std::filesystem::path images_;
    // Names without folder or extension, as the loaders take them.
    std::vector<std::string> made_;
};

TEST_F(PictureLoaders, LoadPNG3ShrinksALargerPictureToTheList)
{
    Make("wizardtest_wide", "64x32");
    Make("wizardtest_fits", "16x16");
    TImageList list;
    LoadPNG3(list, "wizardtest_wide");
    LoadPNG3(list, "wizardtest_fits");
    // The missing name still adds an entry, so the index of a picture matches the order of the
    // calls.
    LoadPNG3(list, "wizardtest_missing");
    ASSERT_EQ(list.images.size(), 3u) << "a missing picture holds its place";
    // 64x32 is reduced by 16/64 to 16x8 and not stretched to the square.
    EXPECT_EQ(list.images[0].size(), QSize(16, 8));
    EXPECT_EQ(list.images[0].pixelColor(8, 4), QColor(0x33, 0x66, 0xCC));
    EXPECT_EQ(list.images[1].size(), QSize(16, 16));
    EXPECT_EQ(list.images[2].size(), QSize(16, 16));
    EXPECT_EQ(list.images[2].pixelColor(8, 8).alpha(), 0) << "an empty picture";
}

TEST_F(PictureLoaders, AMissingPictureLeavesTheControlAsItWas)
{
    QLabel label;
    QPixmap before(4, 4);
    before.fill(Qt::red);
    label.setPixmap(before);
    // The missing name comes first, while the label still shows the red picture that a wrongly
    // cleared label would lose.
    LoadPNG4(&label, "wizardtest_missing");
    EXPECT_EQ(label.pixmap().toImage().pixelColor(1, 1), QColor(Qt::red));
    Make("wizardtest_present", "8x6");
    LoadPNG4(&label, "wizardtest_present");
    EXPECT_EQ(label.pixmap().size(), QSize(8, 6));
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

TEST(WindowHelpers, EllipsisTextCutsOnlyWhatDoesNotFit)
{
    const QFontMetrics metrics(QApplication::font());
    const QString text = "Image file (sample_disk.img)";
    const int full = metrics.horizontalAdvance(text);
    // The limit is inclusive: a width equal to the text's own counts as fitting.
    EXPECT_EQ(EllipsisText(metrics, text, full), text) << "a text that fits keeps its length and gets no dots";
    const QString cut = EllipsisText(metrics, text, full / 2);
    EXPECT_TRUE(cut.endsWith("...")) << cut.toStdString();
    const QString kept = cut.chopped(3);
    EXPECT_TRUE(text.startsWith(kept));
    EXPECT_LE(metrics.horizontalAdvance(cut), full / 2);
    // Putting back the next character must overflow the limit. The index is valid because the kept
    // part is shorter than the text.
    EXPECT_GT(metrics.horizontalAdvance(kept + text[kept.size()] + "..."), full / 2) << "no more is cut than needed";
    // Even the dots are wider than one pixel, yet they are returned as the least a cut text can
    // be.
    EXPECT_EQ(EllipsisText(metrics, text, 1), "...");
}

TEST(WindowHelpers, AnimateFormResizeReachesItsTargetInSteps)
{
    QWidget form;
    form.resize(300, 200);
    form.show();
    AnimateFormResize(&form, 300, 200, false, 4);
    EXPECT_EQ(form.size(), QSize(300, 200)) << "equal sizes end after one pass";
    AnimateFormResize(&form, 420, 260, false, 3);
    EXPECT_EQ(form.size(), QSize(420, 260));
    // The minimum size follows to the target as well, so the form cannot be made smaller than that
    // afterwards.
    EXPECT_EQ(form.minimumSize(), QSize(420, 260));
}

}  // namespace
}  // namespace vestrel
