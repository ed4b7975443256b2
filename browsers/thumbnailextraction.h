// SPDX-License-Identifier: GPL-3.0-or-later
// Turns a found file into a thumbnail: the first frame of a video from an
// outside frame grabber, a picture embedded in the first 20 MiB of the data
// (a camera's preview wins over the photo it sits in), or the whole file read
// by the picture reader its extension names. Only the program's own readers
// decode; everything runs on the caller's thread and shares nothing.
#pragma once

#include <QImage>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/streams.h"
#include "pictures/embeddedpictures.h"
#include "pictures/picture.h"

namespace vestrel {

// The outside program that gives a video's first frame as a JPEG on its
// standard output, started with an argument vector on a private copy of the
// item's data, never on anything the item's name says.
struct TFrameGrabber {
    // Empty: videos get no frame.
    std::string program;
    // A grabber still running then is killed.
    std::chrono::milliseconds timeLimit{10000};
    // A longer output is not a frame: the grabber is stopped.
    int64_t outputCap = 32 * 1024 * 1024;
    // The private copy holds at most this much of the item.
    int64_t inputCap = 256 * 1024 * 1024;
};

// "tools/ffmpeg" beside the program, else ffmpeg on PATH, else none.
TFrameGrabber DefaultFrameGrabber();

// The thumbnail fitted into the box (never enlarged); a null image when
// nothing could be decoded. searchFirst runs the search for embedded pictures
// before the reader of the extension, else after it; an empty MIME text lets
// the extension say whether the item is a video. Never throws.
QImage CreateThumbnailBitmap(const std::string& name, TStream& stream, int32_t boxWidth, int32_t boxHeight,
                             bool searchFirst, const std::string& mime, const TFrameGrabber& grabber);

// The first frame from the grabber; false without one.
bool GrabVideoFrame(const std::string& name, TStream& stream, const std::string& mime, const TFrameGrabber& grabber,
                    TPicture& picture);

// The picture fitted into the box, smoothly scaled; a large picture is first
// sampled down, so no full-size copy of it is made.
QImage PictureToThumbnail(const TPicture& picture, int32_t boxWidth, int32_t boxHeight);

}  // namespace vestrel
