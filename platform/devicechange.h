// SPDX-License-Identifier: GPL-3.0-or-later
// Disk and partition arrivals and removals, from the kernel's uevent
// broadcasts on a netlink socket. The owner watches descriptor() (a GUI with
// a socket notifier) and calls processPending() on its own thread, which
// raises the events there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/baseobject.h"
#include "platform/blockdevices.h"

namespace vestrel {

// One kernel uevent: "action@devpath" followed by KEY=value fields.
struct TUevent {
    std::string action;     // "add", "remove", "change", ...
    std::string devPath;    // below /sys
    std::string subsystem;
    std::string devType;    // "disk" or "partition" for block devices
    std::string devName;    // below /dev
    TDeviceNumber device;
    int partitionNumber = 0;
    uint64_t seqNum = 0;
    bool mediaChange = false;  // DISK_MEDIA_CHANGE=1: a medium came or went
};

// False for anything that is not a complete kernel uevent (the udev daemon's
// own messages included); a field cut off at the end of the data is dropped.
bool ParseUevent(const char* data, size_t length, TUevent& event);

class TDeviceChange final : public TBaseObject {
    VESTREL_FINAL_CLASS(TDeviceChange)
public:
    using TNotifyEvent = std::function<void(TDeviceChange& sender)>;

    // Opens the uevent socket. Where the kernel offers none, that is logged
    // once per process and the object lives on without events.
    explicit TDeviceChange(TSystemPaths paths = {});
    ~TDeviceChange() override;
    TDeviceChange(const TDeviceChange&) = delete;
    TDeviceChange& operator=(const TDeviceChange&) = delete;

    // A listed disk or one of its partitions came or went.
    TNotifyEvent OnArrival;
    TNotifyEvent OnRemove;
    // A listed disk changed in some other way.
    TNotifyEvent OnNodeChange;

    bool listening() const { return fd_ >= 0; }
    // Readable when broadcasts wait; -1 without a socket.
    int descriptor() const { return fd_; }
    // Handles every broadcast that waits, without blocking.
    void processPending();
    // Waits up to timeoutMs for a broadcast, then handles what waits; false
    // when none came.
    bool waitAndProcess(int timeoutMs);

    // Turns one received broadcast into an event. Exceptions of the event
    // handlers are logged and go no further.
    void handleMessage(const char* data, size_t length);

    // The broadcast behind the last event raised.
    const TUevent& lastEvent() const { return lastEvent_; }

private:
    enum class TKind { None, Arrival, Removal, NodeChange };
    TKind classify(const TUevent& event);
    bool hasMedium(const std::string& diskName) const;
    void raise(const TNotifyEvent& handler, const char* name);

    TSystemPaths paths_;
    int fd_ = -1;
    TUevent lastEvent_;
    // Whether each listed disk held a medium at its last broadcast, so that
    // "change" broadcasts that insert or take away a medium (optical discs,
    // loop images) count as arrivals and removals.
    std::map<std::string, bool> mediumPresent_;
};

}  // namespace vestrel
