// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/picturestest.h"

#include <fstream>
#include <sstream>

#include "core/bufstream.h"
#include "pictures/bmpreader.h"
#include "pictures/gifreader.h"
#include "pictures/jpegreader.h"
#include "pictures/pngreader.h"
#include "pictures/tiffreader.h"
#include "support/testsupport.h"

namespace vestrel::test {

// Supplies the picture tests with fixture bytes, a reader to match, expected pixels and a
// comparison. Expected pixels are brought to RGBA at 16 bits a sample, row after row from the top
// left, whatever kind of reference file they come from. Reading goes through ReadPictureStream,
// which turns an exception into text beside the picture, and ComparePixels then holds that picture
// against the expected pixels.
std::vector<TReferencePicture> ReferencePictures()
{
    std::ifstream in(FixturePath("picture_files", "reference.txt"));
    std::vector<TReferencePicture> list;
    TReferencePicture entry;
    while (in >> entry.picture >> entry.reference >> entry.width >> entry.height >> entry.kind) list.push_back(entry);
    return list;
}

std::string PictureBytes(const std::string& name)
{
    return ReadWholeFile(FixturePath("picture_files", name));
}

std::unique_ptr<TFPCustomImageReader> ReaderFor(const std::string& name)
{
    const std::string extension = name.substr(name.rfind('.') + 1);
    if (extension == "png") return std::make_unique<TFPReaderPNG>();
    if (extension == "gif") return std::make_unique<TFPReaderGif>();
    if (extension == "tif") return std::make_unique<TFPReaderTiff>();
    if (extension == "bmp") return std::make_unique<TFPReaderBMP>();
    // Takes any other extension, so a name that is not one of the four above gets the JPEG reader
    // and not a null pointer.
    return std::make_unique<TFPReaderJPEG>();
}

namespace {

// A binary PNM (P5 or P6, maxval 255) as RGBA at 16 bits, samples times 257.
std::vector<TFPColor> ReadPnm(const std::string& bytes)
{
    std::istringstream in(bytes);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Exactly one whitespace byte separates the header from the samples. Skipping more with >>
    // would swallow samples that happen to have the value of a space or a line end.
    in.get();
    const int channels = magic == "P5" ? 1 : 3;
    std::vector<TFPColor> pixels;
    for (int i = 0; i < width * height; ++i) {
        uint8_t sample[3] = {};
        in.read(reinterpret_cast<char*>(sample), channels);
        // A grey file has one sample a pixel, copied so that red, green and blue are equal.
        if (channels == 1) sample[1] = sample[2] = sample[0];
        pixels.push_back({static_cast<uint16_t>(sample[0] * 257), static_cast<uint16_t>(sample[1] * 257),
                          static_cast<uint16_t>(sample[2] * 257), 65535});
    }
    return pixels;
}

}  // namespace

std::vector<TFPColor> ReferencePixels(const TReferencePicture& reference)
{
    const std::string bytes = PictureBytes(reference.reference);
    if (reference.kind == "pnm") return ReadPnm(bytes);
    // A pixel is 8 bytes: red, green, blue and alpha, two each with the high byte first, so 12 34
    // in hex is 0x1234.
    std::vector<TFPColor> pixels(bytes.size() / 8);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < pixels.size(); ++i, p += 8)
        pixels[i] = {static_cast<uint16_t>(p[0] << 8 | p[1]), static_cast<uint16_t>(p[2] << 8 | p[3]),
                     static_cast<uint16_t>(p[4] << 8 | p[5]), static_cast<uint16_t>(p[6] << 8 | p[7])};
    return pixels;
}

TReadResult ReadPictureStream(TStream& stream, TFPCustomImageReader& reader)
{
    TReadResult result;
    try {
        // The picture lives in the result outside the try block, so rows painted before an
        // exception stay there for the tests to look at.
        LoadPicture(result.picture, stream, reader);
    } catch (const Exception& e) {
        result.error = e.message();
        result.errorClass = e.className();
        // An empty error stands for success, so an exception without a text needs a substitute to
        // be noticed.
        if (result.error.empty()) result.error = "(empty message)";
    }
    return result;
}

TReadResult ReadPictureBytes(const std::string& bytes, TFPCustomImageReader& reader)
{
    TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    return ReadPictureStream(stream, reader);
}

std::string ComparePixels(const TPicture& picture, const std::vector<TFPColor>& reference, bool jpeg,
                          bool writtenRowsOnly)
{
    // Has to come first: the indexes below are worked out from the picture's width and would leave
    // a shorter reference. An empty string returned means no difference.
    if (reference.size() != static_cast<size_t>(picture.Width()) * picture.Height())
        return "size " + std::to_string(picture.Width()) + "x" + std::to_string(picture.Height()) + " for " +
               std::to_string(reference.size()) + " reference pixels";
    std::ostringstream out;
    int differences = 0;
    auto text = [](const TFPColor& c) {
        return std::to_string(c.red) + "/" + std::to_string(c.green) + "/" + std::to_string(c.blue) + "/" +
               std::to_string(c.alpha);
    };
    // Stops after five differences to keep the message readable when a whole picture is wrong.
    for (int32_t y = 0; y < picture.Height() && differences < 5; ++y) {
        if (writtenRowsOnly && !picture.RowWritten(y)) continue;
        for (int32_t x = 0; x < picture.Width() && differences < 5; ++x) {
            TFPColor ours = picture.Color(x, y);
            TFPColor theirs = reference[static_cast<size_t>(y) * picture.Width() + x];
            // JPEG samples have 8 bits, and the two sides may fill the low byte differently, such
            // as 0x9600 and 0x9696, so the high bytes alone are compared.
            if (jpeg) {
                ours = {static_cast<uint16_t>(ours.red >> 8), static_cast<uint16_t>(ours.green >> 8),
                        static_cast<uint16_t>(ours.blue >> 8), static_cast<uint16_t>(ours.alpha >> 8)};
                theirs = {static_cast<uint16_t>(theirs.red >> 8), static_cast<uint16_t>(theirs.green >> 8),
                          static_cast<uint16_t>(theirs.blue >> 8), static_cast<uint16_t>(theirs.alpha >> 8)};
            }
            // Two fully transparent pixels count as equal whatever colour lies beneath.
            const bool same = ours.alpha == 0 && theirs.alpha == 0 ? true : ours == theirs;
            if (!same) {
                out << x << "," << y << ": " << text(ours) << " != " << text(theirs) << "; ";
                ++differences;
            }
        }
    }
    return out.str();
}

}  // namespace vestrel::test
