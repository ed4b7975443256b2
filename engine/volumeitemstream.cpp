// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/volumeitemstream.h"

#include <algorithm>
#include <atomic>

#include "core/format.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// Serves one found item's data as a seekable stream and hands sound files to an installed player.
// Seek only moves the position; Read then clips the request to the item's size, fetches the bytes
// through the item and advances by what it took. The player pointer is shared by the whole program
// and held in an atomic.
std::atomic<ISoundPlayer*> soundPlayer{nullptr};

// From the last "." on, with the dot, with only A..Z folded to lower case.
std::string LowerExtension(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

}  // namespace

int32_t TVolumeItemStream::Read(void* buffer, int32_t count)
{
    if (!item || count <= 0) return 0;
    const int64_t size = item->getSize();
    if (position < 0 || position >= size) return 0;
    // At position 90 of a 100-byte item, a request for 64 bytes becomes 10; the result never
    // exceeds count, so it fits 32 bits.
    const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, size - position));
    const int32_t done = item->readfileAt(buffer, wanted, position);
    if (done <= 0)
        throw EReadError(Format("Cannot read %d bytes at %d of \"%s\"", wanted, position, item->name));
    // Should the item report more than was wanted, the surplus is not counted, so position never
    // passes the size.
    const int32_t taken = std::min(done, wanted);
    position += taken;
    return taken;
}

int32_t TVolumeItemStream::Write(const void*, int32_t)
{
    return 0;
}

int64_t TVolumeItemStream::Seek(int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case TSeekOrigin::Beginning: position = offset; break;
    case TSeekOrigin::Current: position += offset; break;
    case TSeekOrigin::End: position = (item ? item->getSize() : 0) + offset; break;
    }
    return position;
}

void TVolumeItemStream::SetSize(int64_t) {}

void setSoundPlayer(ISoundPlayer* player)
{
    soundPlayer = player;
}

void PlaySoundFile(const std::string& fileName)
{
    // Loaded once, so that the null check and the call use the same pointer even if the player is
    // replaced in between.
    ISoundPlayer* player = soundPlayer.load();
    if (!player) return;
    if (LowerExtension(fileName) == ".mp3")
        player->playMedia(fileName);
    else
        player->playSound(fileName);
}

}  // namespace vestrel
