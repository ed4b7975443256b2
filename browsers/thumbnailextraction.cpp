// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/thumbnailextraction.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "browsers/picturehelpers.h"
#include "browsers/pictureimage.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/processes.h"
#include "core/programenvironment.h"

namespace vestrel {

namespace {

// The private copy of a video is written in blocks of this size.
constexpr int32_t kCopyBlock = 65536;
// A shorter stream ends the attempts in CreateThumbnailBitmap altogether: with searchFirst set,
// the reader of the extension is then not tried either.
constexpr int64_t kShortestSearched = 512;
// A picture larger than this on either side is sampled down before the
// smooth scaling, so no full-size copy of it is made.
constexpr int32_t kDirectEdge = 2048;

// Lower case and with the dot, because both users compare them with "." plus a lowered extension.
const std::array<std::string_view, 6> kVideoExtensions = {".avi", ".mp4", ".mpg", ".wmv", ".ogv", ".mov"};

std::string LowerCase(std::string text)
{
    // The unsigned char parameter keeps bytes from 0x80 up non-negative; tolower is undefined for
    // other negative values than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsVideo(const std::string& name, const std::string& mime)
{
    // Searching backwards from position 0 makes this a prefix test, so "video/mp4" matches.
    if (mime.rfind("video", 0) == 0) return true;
    // A MIME text of another kind outranks the name: "image/png" with clip.avi is no video. The
    // extension counts only when the MIME text is empty.
    if (!mime.empty()) return false;
    const std::string extension = "." + LowerCase(NameExtension(name));
    return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
}

// A private folder (mode 0700, a generated name) that goes with its contents.
class TPrivateFolder {
public:
    TPrivateFolder() : path_(MakePrivateSubfolder(ProcessTempFolder(), "frame")) {}
    ~TPrivateFolder()
    {
        // The overload with an error code reports a failed removal here instead of throwing, which
        // in a destructor would end the program.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // With a copy, two destructors would remove the same folder, the first while the other object
    // still uses it.
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Copies at most cap bytes of the stream from its start into the file.
bool CopyToFile(TStream& stream, const std::string& path, int64_t cap)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    if (stream.Seek(0, TSeekOrigin::Beginning) != 0) return false;
    std::vector<uint8_t> buffer(kCopyBlock);
    int64_t left = cap;
    while (left > 0) {
        const int32_t got = stream.Read(buffer.data(), static_cast<int32_t>(std::min<int64_t>(left, kCopyBlock)));
        // End of stream and a failed read both stop the copy, and what was written so far is kept.
        // The result tells about the file, not about how much of the stream arrived.
        if (got <= 0) break;
        file.write(reinterpret_cast<const char*>(buffer.data()), got);
        left -= got;
    }
    // Flushing brings a late write error, such as a full disk, into the result before the grabber
    // opens the file.
    return static_cast<bool>(file.flush());
}

// Runs the grabber to its end or the time limit, reading its output (at most
// the cap) and draining its error output so that it never blocks on a pipe.
std::string RunGrabber(const TFrameGrabber& grabber, const std::vector<std::string>& arguments)
{
    TProcessUNC process;
    process.SetOptions(poUsePipes | poNoConsole);
    process.ApplicationName = grabber.program;
    process.Parameters = arguments;
    process.Execute();
    process.CloseInput();
    std::string output;
    // One deadline covers both reading the pipes and waiting for the end of the process.
    const auto deadline = std::chrono::steady_clock::now() + grabber.timeLimit;
    TPipeStreamUNC* streams[2] = {process.Output(), process.Stderr()};
    bool open[2] = {streams[0] != nullptr, streams[1] != nullptr};
    std::vector<char> buffer(2048);
    bool overrun = false;
    while ((open[0] || open[1]) && !overrun) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched[2];
        int count = 0;
        // Maps a poll entry back to its stream, since closed streams are left out: with only the
        // error output open, watched[0] belongs to stream 1 and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                watched[count] = {streams[i]->Handle(), POLLIN, 0};
                which[count++] = i;
            }
        // Waits at most 100 ms a round, then the loop checks the deadline again; the cap also
        // keeps a long time limit within poll's int.
        const int ready = poll(watched, static_cast<nfds_t>(count), static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < count && ready > 0; ++k) {
            // A hang-up is read as well: bytes may still be in the pipe, and only a read of 0
            // shows its end.
            if (!(watched[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(watched[k].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                // An interrupted or momentarily empty read leaves the stream open for the next
                // round; end of file or another error closes it.
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) open[which[k]] = false;
                continue;
            }
            // Error output is read to keep its pipe from filling, then dropped.
            if (which[k] != 0) continue;
            output.append(buffer.data(), static_cast<size_t>(got));
            if (static_cast<int64_t>(output.size()) > grabber.outputCap) overrun = true;
        }
    }
    // Both pipes closed: the grabber is ending; give it the rest of its time.
    while (process.GetRunning() && std::chrono::steady_clock::now() < deadline && !overrun && !open[0] && !open[1])
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Still running means too much output, a passed deadline or a failed poll. The partial output
    // is dropped, and GrabVideoFrame takes the empty string as no frame.
    if (process.GetRunning()) {
        LogFmt(TLogLevel::Debug, "frame grabber stopped: %s", overrun ? "output too long" : "time limit");
        process.Terminate(1);
        return {};
    }
    return output;
}

// An edge divided by the sampling factor, at least 1.
int32_t SampledEdge(int32_t edge, double factor) { return std::max(1, static_cast<int32_t>(edge / factor)); }

}  // namespace

// Prefers the copy beside the program, then the first executable one in PATH. With neither,
// program stays empty and GrabVideoFrame returns false at once.
TFrameGrabber DefaultFrameGrabber()
{
    TFrameGrabber grabber;
    std::string beside = GetExeDir();
    if (!beside.empty() && beside.back() != '/') beside += '/';
    beside += "tools/ffmpeg";
    if (FileExistsUNC(beside)) {
        grabber.program = beside;
        return grabber;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t start = 0; start <= folders.size();) {
        // Without a further colon, find returns npos and the minimum turns it into the text's
        // length. For "a:b" the parts are 0 to 1 and 2 to 3; start then becomes 4 and the loop
        // ends.
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && access((folder + "/ffmpeg").c_str(), X_OK) == 0) {
            grabber.program = folder + "/ffmpeg";
            return grabber;
        }
        start = end + 1;
    }
    Log(TLogLevel::Info, "no frame grabber (ffmpeg): videos get no thumbnail frame");
    return grabber;
}

QImage PictureToThumbnail(const TPicture& picture, int32_t boxWidth, int32_t boxHeight)
{
    int32_t width = boxWidth, height = boxHeight;
    // The box goes in through width and height, and the fitted size comes back in them.
    FitSizeIntoBox(picture.Width(), picture.Height(), width, height);
    if (width <= 0 || height <= 0) return {};
    QImage full;
    if (picture.Width() <= kDirectEdge && picture.Height() <= kDirectEdge) {
        full = PictureToQImage(picture);
    } else {
        // Nearest samples at four times the thumbnail, then the smooth step.
        const double factor = std::max(static_cast<double>(picture.Width()) / (4.0 * width),
                                       static_cast<double>(picture.Height()) / (4.0 * height));
        const int32_t sampledWidth = SampledEdge(picture.Width(), factor);
        const int32_t sampledHeight = SampledEdge(picture.Height(), factor);
        // Sixteen bits a channel take the picture's colors unreduced; the step down to eight bits
        // comes after the smoothing.
        full = QImage(sampledWidth, sampledHeight, QImage::Format_RGBA64);
        if (full.isNull()) return {};
        for (int32_t y = 0; y < sampledHeight; ++y) {
            auto* line = reinterpret_cast<QRgba64*>(full.scanLine(y));
            // The minimum keeps the row inside the picture whatever the floating-point product
            // rounds to.
            const int32_t sourceY = std::min(picture.Height() - 1, static_cast<int32_t>(y * factor));
            for (int32_t x = 0; x < sampledWidth; ++x) {
                const int32_t sourceX = std::min(picture.Width() - 1, static_cast<int32_t>(x * factor));
                const TFPColor color = picture.Color(sourceX, sourceY);
                line[x] = QRgba64::fromRgba64(color.red, color.green, color.blue, color.alpha);
            }
        }
    }
    if (full.isNull()) return {};
    // The fitted size already carries the proportions; keeping the sample's own, which are
    // rounded, could miss that size by a pixel.
    return full.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

// The MIME text only decides whether the item is a video, before this is called.
bool GrabVideoFrame(const std::string& name, TStream& stream, const std::string&, const TFrameGrabber& grabber,
                    TPicture& picture)
{
    if (grabber.program.empty()) return false;
    TPrivateFolder folder;
    if (folder.path().empty()) return false;
    // The copy is named by us; only a known video extension is kept, which
    // helps the grabber tell the container.
    std::string extension = "." + LowerCase(NameExtension(name));
    if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) == kVideoExtensions.end())
        extension.clear();
    // Clip.MP4 becomes input.mp4, while an unlisted extension gives plain input. The folder object
    // removes the copy on every way out of this function.
    const std::string input = folder.path() + "/input" + extension;
    if (!CopyToFile(stream, input, grabber.inputCap)) return false;
    std::string frame;
    try {
        // Asks for a single frame as JPEG on standard output, which RunGrabber collects, so no
        // result file is needed.
        frame = RunGrabber(grabber, {"-nostdin", "-loglevel", "error", "-i", input, "-vframes", "1", "-ss", "0",
                                     "-f", "image2", "-c:v", "mjpeg", "-"});
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Debug, "frame grabber: %s", std::string(e.what()));
        return false;
    }
    if (frame.empty()) return false;
    TMemoryStream memory;
    memory.Write(frame.data(), static_cast<int32_t>(frame.size()));
    // Writing left the position at the end; the reader has to start at the first byte.
    memory.Seek(0, TSeekOrigin::Beginning);
    return ReadPictureByHint(HintJPEG, "", memory, picture);
}

// Tries the sources in turn until one yields a picture: the frame grabber for videos, then the
// search and the extension's reader in the order searchFirst sets. A null image means none did,
// the picture was too small, or an exception came up.
QImage CreateThumbnailBitmap(const std::string& name, TStream& stream, int32_t boxWidth, int32_t boxHeight,
                             bool searchFirst, const std::string& mime, const TFrameGrabber& grabber)
{
    LogFmt(TLogLevel::Debug, "%s", name + ":" + mime + ":");
    QImage thumbnail;
    try {
        TPicture picture;
        bool decoded = IsVideo(name, mime) && GrabVideoFrame(name, stream, mime, grabber, picture);
        // The search first or last, the reader of the extension between.
        for (int step = 1; step <= 3 && !decoded; ++step) {
            if ((step == 1 && searchFirst) || (step == 3 && !searchFirst)) {
                stream.Seek(0, TSeekOrigin::Beginning);
                if (stream.GetSize() < kShortestSearched) break;
                stream.Seek(0, TSeekOrigin::Beginning);
                const int32_t hint = thumgenerator(name, stream, picture);
                decoded = picture.Width() >= SmallestPictureSide && picture.Height() >= SmallestPictureSide;
                // A hint other than 0 ends the attempts even without a usable picture, so after a
                // search at step 1 the extension's reader runs only for hint 0.
                if (decoded || hint != 0) break;
            } else if (step == 2) {
                Log(TLogLevel::Debug2, "no thumb found");
                stream.Seek(0, TSeekOrigin::Beginning);
                decoded = ReadPictureByHint(HintByExtension, name, stream, picture);
            }
        }
        // Both sides must be at least 10 pixels; a smaller picture gives a null thumbnail although
        // it was decoded.
        if (decoded && picture.Width() > 9 && picture.Height() > 9) {
            LogFmt(TLogLevel::Debug2, "draw: %d, %d", picture.Width(), picture.Height());
            thumbnail = PictureToThumbnail(picture, boxWidth, boxHeight);
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Debug2, "EX A: %s", std::string(e.what()));
        thumbnail = QImage();
    }
    Log(TLogLevel::Debug2, ".");
    return thumbnail;
}

}  // namespace vestrel
