// SPDX-License-Identifier: GPL-3.0-or-later
// A folder of JPEGs for the picture benchmarks, and ImageMagick's
// `convert -thumbnail` over them as the peer. The files are one fractal
// picture made by convert, softened like a photograph, and saved by cjpeg at
// qualities that go round a range, so the files differ in size and the
// decoder meets what cameras and web pages write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "benchimage.h"

namespace vestrel::bench {

// ImageMagick 6 under its versioned name: the plain name may be another
// major version with other defaults.
inline const char* const ConvertProgram = "convert-im6.q16";

struct JpegShape {
    int count = 0;
    int width = 0;
    int height = 0;
    // File i is saved at quality lowestQuality + i % qualities.
    int lowestQuality = 70;
    int qualities = 26;
    unsigned seed = 1;
};

// vestrel-bench-<name>-<pid>/<prefix><i>.jpg in the temporary folder, made
// on construction (no files when a tool failed), in the page cache, and
// removed with the folder on destruction.
class JpegFolder {
public:
    JpegFolder(const std::string& name, const std::string& prefix, const JpegShape& shape) : folder_(name)
    {
        const std::filesystem::path source = folder_ / "source.ppm";
        if (!Succeeds({ConvertProgram, "-seed", std::to_string(shape.seed), "-size",
                       std::to_string(shape.width) + "x" + std::to_string(shape.height), "plasma:fractal", "-blur",
                       "0x1", source.string()},
                      Output::Silent))
            return;
        for (int i = 0; i < shape.count; ++i) {
            const std::filesystem::path file = folder_ / (prefix + std::to_string(i) + ".jpg");
            const std::string quality = std::to_string(shape.lowestQuality + i % shape.qualities);
            if (!Succeeds({"cjpeg", "-quality", quality, "-outfile", file.string(), source.string()}, Output::Silent)) {
                files_.clear();
                return;
            }
            files_.push_back(file);
        }
        std::filesystem::remove(source);
        for (const auto& file : files_) WarmPageCache(file);
    }

    const std::vector<std::filesystem::path>& files() const { return files_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // The bytes of all files together.
    int64_t totalBytes() const
    {
        int64_t total = 0;
        for (const auto& file : files_) total += static_cast<int64_t>(std::filesystem::file_size(file));
        return total;
    }

    // Seconds that `convert <file> -thumbnail <box>x<box> <out>` takes over
    // every file, one program per file as a user's script would run it;
    // failures counts the runs that failed.
    double timeConvertThumbnails(int box, int& failures) const
    {
        const std::string geometry = std::to_string(box) + "x" + std::to_string(box);
        const std::filesystem::path out = folder_ / "convert-thumbnail.jpg";
        failures = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : files_)
            failures += !Succeeds({ConvertProgram, file.string(), "-thumbnail", geometry, out.string()}, Output::Silent);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    BenchFolder folder_;
    std::vector<std::filesystem::path> files_;
};

}  // namespace vestrel::bench
