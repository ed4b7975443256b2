// SPDX-License-Identifier: GPL-3.0-or-later
// Found items read like ordinary files: a read-only stream over one item's
// data, and the sound preview, which a found sound file or the completion
// sound plays through the player that the window installs.
#pragma once

#include <cstdint>
#include <string>

#include "core/streams.h"

namespace vestrel {

class TVolumeItem;

// Reads go through the item's own readfileAt; positions are not clamped, and
// a read outside the item's data answers 0 bytes.
class TVolumeItemStream : public TStream {
public:
    explicit TVolumeItemStream(TVolumeItem* item) : item(item) {}

    // A read that the item's file system cannot serve raises EReadError,
    // so missing bytes are never taken for the end of the data.
    int32_t Read(void* buffer, int32_t count) override;
    // Found items are never written: nothing happens and the answer is 0.
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // The size of a found item is its own: nothing happens.
    void SetSize(int64_t newSize) override;

    TVolumeItem* item = nullptr;  // not owned
    int64_t position = 0;
};

// Plays sound files asynchronously; the window implements it with its media
// library. The file name is always handed over as it is, never inside a
// command text.
class ISoundPlayer {
public:
    virtual ~ISoundPlayer() = default;
    // Compressed audio (".mp3"): a new one stops the previous one first.
    virtual void playMedia(const std::string& fileName) = 0;
    // Any other sound file; it replaces the sound that is playing.
    virtual void playSound(const std::string& fileName) = 0;
};

// The player stays the caller's; nil removes it.
void setSoundPlayer(ISoundPlayer* player);

// Starts the file playing and returns at once; a file that cannot be played,
// or a missing player, stays silent.
void PlaySoundFile(const std::string& fileName);

}  // namespace vestrel
