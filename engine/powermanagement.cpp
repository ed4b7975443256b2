// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/powermanagement.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/logging.h"

namespace vestrel {

// Holds a logind "sleep:idle" inhibitor over D-Bus while at least one activity is open.
// StartActivity and StopActivity change a counter under one mutex, and only its steps from 0 to 1
// and back to 0 reach the inhibitor. TLogindSleepInhibitor has no lock of its own, so within
// TPowerManagement it relies on being called with that mutex held.
TLogindSleepInhibitor::~TLogindSleepInhibitor() { release(); }

bool TLogindSleepInhibitor::acquire()
{
    if (fd_ >= 0) return true;
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string failure;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) {
        failure = std::string("no system bus: ") + std::strerror(-rc);
    } else {
        rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle",
                                "vestrel", "A recovery operation is running", "block");
        int fd = -1;
        if (rc < 0) {
            failure = error.message ? error.message : std::strerror(-rc);
        } else if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
            failure = "the login manager answered no inhibitor";
        } else {
            // The descriptor belongs to the reply; the inhibitor lasts as long as our copy.
            fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd_ < 0) failure = std::string("cannot keep the inhibitor: ") + std::strerror(errno);
        }
    }
    sd_bus_error_free(&error);
    // Unreferenced only after fcntl has made our copy, since freeing the reply closes the
    // descriptor inside it. After a failed bus open both pointers are still null, which the unref
    // calls accept.
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
    if (fd_ >= 0) {
        Log(TLogLevel::Debug, "TLogindSleepInhibitor: sleep:idle inhibitor taken");
        return true;
    }
    if (!absenceLogged_) {
        absenceLogged_ = true;
        LogFmt(TLogLevel::Info, "TLogindSleepInhibitor: the machine may sleep during operations (%s)", failure);
    }
    return false;
}

void TLogindSleepInhibitor::release()
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    Log(TLogLevel::Debug, "TLogindSleepInhibitor: sleep:idle inhibitor released");
}

TPowerManagement::TPowerManagement(std::unique_ptr<TSleepInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {}

void TPowerManagement::StartActivity()
{
    std::lock_guard guard(lock_);
    // A failed acquire is not tried again by nested calls: with depth 1 and held_ false, the next
    // StartActivity just raises the depth to 2.
    if (depth_++ == 0 && inhibitor_) held_ = inhibitor_->acquire();
}

void TPowerManagement::StopActivity()
{
    std::lock_guard guard(lock_);
    if (depth_ == 0) return;
    if (--depth_ == 0 && held_) {
        inhibitor_->release();
        held_ = false;
    }
}

void TPowerManagement::setInhibitor(std::unique_ptr<TSleepInhibitor> inhibitor)
{
    std::lock_guard guard(lock_);
    if (held_) inhibitor_->release();
    inhibitor_ = std::move(inhibitor);
    // With two activities open, the new inhibitor is acquired once and released by the second
    // StopActivity.
    held_ = depth_ > 0 && inhibitor_ && inhibitor_->acquire();
}

int32_t TPowerManagement::activityDepth() const
{
    std::lock_guard guard(lock_);
    return depth_;
}

TPowerManagement& powerManagement()
{
    // Built at the first call; the language runs this initialisation once even when several
    // threads arrive together.
    static TPowerManagement instance(std::make_unique<TLogindSleepInhibitor>());
    return instance;
}

}  // namespace vestrel
