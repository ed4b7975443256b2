// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/devicechange.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

namespace vestrel {

namespace {

// Enough for any uevent: the kernel caps one at 2 KiB of fields.
constexpr size_t kMessageBufferSize = 16 * 1024;
// Handled per call, so that a storm of broadcasts cannot hold the caller's
// thread; the descriptor stays readable for the rest.
constexpr int kMaxMessagesPerCall = 4096;
// Requested as the socket's queue size, not as a read size: broadcasts that arrive between two
// calls of processPending wait there, and once it is full the kernel drops further ones and
// reports ENOBUFS.
constexpr int kReceiveBufferSize = 1024 * 1024;

// Shared by the whole process, so only the first object that fails to get a socket logs the
// warning.
std::atomic<bool> noBroadcastsLogged{false};

// The whole text has to be one number that fits T; otherwise the result is zero. "8" gives 8,
// while "8x", an empty text and an overflowing value give 0, so a malformed field looks the same
// as an absent one.
template <typename T>
T ParseOrZero(std::string_view text)
{
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return T{};
    return value;
}

// A kernel device name that is one plain path component.
bool IsPlainName(std::string_view name)
{
    // classify passes the name on to hasMedium, which appends it to the sysfs folder; a slash or a
    // dot name would make that path lead somewhere else.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Drops skip components from the end and returns the one that is then last. For
// "/devices/x/block/sda/sda1", skip 0 gives "sda1" and skip 1 gives "sda". Trailing slashes are
// ignored, and a path with too few components gives an empty view. The result points into the
// caller's text.
std::string_view LastComponent(std::string_view path, size_t skip)
{
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    for (size_t i = 0; i < skip; ++i) {
        size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return {};
        path = path.substr(0, slash);
    }
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Splits the data at its NUL bytes: the first piece is the "action@devpath" header, the others are
// KEY=value fields. Everything is gathered in a local value, so event is left untouched when the
// result is false.
bool ParseUevent(const char* data, size_t length, TUevent& event)
{
    if (!data || length == 0) return false;
    std::string_view message(data, length);
    size_t end = message.find('\0');
    if (end == std::string_view::npos) return false;
    std::string_view header = message.substr(0, end);
    size_t at = header.find('@');
    // The udev daemon's messages begin with a "libudev" piece that has no '@' and end here, as
    // does a header with an empty action or path.
    if (at == std::string_view::npos || at == 0 || at + 1 == header.size()) return false;

    TUevent parsed;
    std::string headerAction(header.substr(0, at));
    std::string headerPath(header.substr(at + 1));
    size_t pos = end + 1;
    while (pos < message.size()) {
        size_t fieldEnd = message.find('\0', pos);
        // A field without its terminator was cut off.
        if (fieldEnd == std::string_view::npos) break;
        std::string_view field = message.substr(pos, fieldEnd - pos);
        pos = fieldEnd + 1;
        size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = field.substr(0, equals);
        std::string_view value = field.substr(equals + 1);
        if (key == "ACTION") parsed.action = value;
        else if (key == "DEVPATH") parsed.devPath = value;
        else if (key == "SUBSYSTEM") parsed.subsystem = value;
        else if (key == "DEVTYPE") parsed.devType = value;
        else if (key == "DEVNAME") parsed.devName = value;
        else if (key == "MAJOR") parsed.device.major = ParseOrZero<uint32_t>(value);
        else if (key == "MINOR") parsed.device.minor = ParseOrZero<uint32_t>(value);
        else if (key == "PARTN") parsed.partitionNumber = ParseOrZero<int>(value);
        else if (key == "SEQNUM") parsed.seqNum = ParseOrZero<uint64_t>(value);
        else if (key == "DISK_MEDIA_CHANGE") parsed.mediaChange = value == "1";
    }
    // The header repeats what ACTION and DEVPATH say, so a mismatch, or one of these fields
    // missing, marks the message as incomplete or not the kernel's.
    if (parsed.action != headerAction || parsed.devPath != headerPath || parsed.subsystem.empty()) return false;
    event = std::move(parsed);
    return true;
}

// Records which listed disks hold a medium before any broadcast is handled. Without that baseline,
// ejecting a disc that was already in at start would compare absent with absent and pass as a mere
// node change. Errors while listing the folder end the loop without throwing.
TDeviceChange::TDeviceChange(TSystemPaths paths) : paths_(std::move(paths))
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths_.sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (IsListedDiskName(name)) mediumPresent_[name] = hasMedium(name);
    }

    // Non-blocking, because processPending reads until the queue is empty and relies on EAGAIN to
    // stop.
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    std::string failure;
    if (fd < 0) {
        failure = Format("socket: %s", std::strerror(errno));
    } else {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own broadcasts
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // The text is made before close, which may overwrite errno.
            failure = Format("bind: %s", std::strerror(errno));
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        if (!noBroadcastsLogged.exchange(true))
            LogFmt(TLogLevel::Warning,
                   "the kernel sends no device broadcasts here (%s); the disk list is refreshed only by hand", failure);
        return;
    }
    int size = kReceiveBufferSize;
    // The forced variant may exceed the system's limit but needs a privilege; the plain one is
    // capped by that limit. If both fail, the socket keeps its default size and still works.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    fd_ = fd;
    Log(TLogLevel::Debug, "listening for device broadcasts");
}

TDeviceChange::~TDeviceChange()
{
    if (fd_ >= 0) ::close(fd_);
}

void TDeviceChange::processPending()
{
    if (fd_ < 0) return;
    std::string buffer(kMessageBufferSize, '\0');
    for (int handled = 0; handled < kMaxMessagesPerCall; ++handled) {
        // Sender and header are set up anew for each message, since recvmsg writes the address,
        // its length and the flags back into them.
        sockaddr_nl sender{};
        iovec io{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        ssize_t n = recvmsg(fd_, &header, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only the overflow is reported this way; messages already queued are still there, so
            // reading goes on.
            if (errno == ENOBUFS) {
                Log(TLogLevel::Warning, "device broadcasts were lost: the receive buffer overflowed");
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LogFmt(TLogLevel::Error, "receiving device broadcasts failed: %s", std::strerror(errno));
            return;
        }
        // Only the kernel speaks for the devices; a message cut off by the
        // buffer is no message.
        if (sender.nl_pid != 0 || (header.msg_flags & MSG_TRUNC)) continue;
        handleMessage(buffer.data(), static_cast<size_t>(n));
    }
}

bool TDeviceChange::waitAndProcess(int timeoutMs)
{
    if (fd_ < 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    int ready;
    // A signal ends poll early with EINTR, which is neither a timeout nor a broadcast.
    do {
        ready = poll(&watch, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    processPending();
    return true;
}

// A drive without a medium and a loop device without an image show a size of 0 sectors. A file
// that is missing or unreadable also counts as no medium.
bool TDeviceChange::hasMedium(const std::string& diskName) const
{
    std::ifstream in(paths_.sysBlock / diskName / "size");
    int64_t sectors = 0;
    return static_cast<bool>(in >> sectors) && sectors > 0;
}

// Decides which event a broadcast becomes and updates mediumPresent_ on the way, so it must run
// once per broadcast and in order of arrival.
TDeviceChange::TKind TDeviceChange::classify(const TUevent& event)
{
    if (event.subsystem != "block") return TKind::None;
    const bool isDisk = event.devType == "disk";
    if (!isDisk && event.devType != "partition") return TKind::None;
    // A partition's folder lies inside that of its disk, so one component is skipped to get the
    // disk's name.
    std::string diskName(LastComponent(event.devPath, isDisk ? 0 : 1));
    if (!IsPlainName(diskName) || !IsListedDiskName(diskName)) return TKind::None;

    if (event.action == "add") {
        if (isDisk) mediumPresent_[diskName] = hasMedium(diskName);
        return TKind::Arrival;
    }
    if (event.action == "remove") {
        // Forgetting the disk makes a later device of the same name start as one without a medium.
        if (isDisk) mediumPresent_.erase(diskName);
        return TKind::Removal;
    }
    if (event.action != "change") return TKind::None;
    if (!isDisk) return TKind::NodeChange;
    // The size is read now and compared with the last known state. If loop3 goes from 0 sectors to
    // 2048 this is an arrival, a further change at 2048 is a node change, and a drop back to 0 is
    // a removal.
    const bool present = hasMedium(diskName);
    auto known = mediumPresent_.find(diskName);
    const bool wasPresent = known != mediumPresent_.end() && known->second;
    mediumPresent_[diskName] = present;
    if (present == wasPresent) return TKind::NodeChange;
    return present ? TKind::Arrival : TKind::Removal;
}

// Exceptions stop here, so a failing handler does not keep processPending from the messages that
// still wait.
void TDeviceChange::raise(const TNotifyEvent& handler, const char* name)
{
    LogFmt(TLogLevel::Debug, "%s: %s of %s (%s)", name, lastEvent_.action, lastEvent_.devPath, lastEvent_.devType);
    if (!handler) return;
    try {
        handler(*this);
    } catch (const std::exception& e) {
        ExceptionCaught(e);
    } catch (...) {
        Log(TLogLevel::Error, "unknown exception in a device event handler");
    }
}

void TDeviceChange::handleMessage(const char* data, size_t length)
{
    TUevent event;
    if (!ParseUevent(data, length, event)) return;
    TKind kind = classify(event);
    if (kind == TKind::None) return;
    // Stored before the handler runs, which reads the details through lastEvent(). Ignored
    // broadcasts return earlier and leave the previous one in place.
    lastEvent_ = std::move(event);
    switch (kind) {
    case TKind::Arrival: raise(OnArrival, "arrival"); break;
    case TKind::Removal: raise(OnRemove, "removal"); break;
    case TKind::NodeChange: raise(OnNodeChange, "node change"); break;
    case TKind::None: break;
    }
}

}  // namespace vestrel
