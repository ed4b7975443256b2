// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the machine from sleeping while an engine operation or a surface scan
// runs. Requests nest: the first one takes a sleep inhibitor, the last release
// gives it back, so a surface scan and a worker never cancel each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace vestrel {

// What actually keeps the machine awake.
class TSleepInhibitor {
public:
    virtual ~TSleepInhibitor() = default;
    // False when the system offers no way to keep itself awake.
    virtual bool acquire() = 0;
    virtual void release() = 0;
};

// The login manager's "sleep:idle" inhibitor, held as the descriptor it
// hands out; reached over the system bus.
class TLogindSleepInhibitor final : public TSleepInhibitor {
public:
    TLogindSleepInhibitor() = default;
    ~TLogindSleepInhibitor() override;
    TLogindSleepInhibitor(const TLogindSleepInhibitor&) = delete;
    TLogindSleepInhibitor& operator=(const TLogindSleepInhibitor&) = delete;

    bool acquire() override;
    void release() override;

private:
    int fd_ = -1;
    // The absence of the login manager is logged once per program run.
    bool absenceLogged_ = false;
};

class TPowerManagement {
public:
    explicit TPowerManagement(std::unique_ptr<TSleepInhibitor> inhibitor);

    void StartActivity();
    // A release without a request does nothing.
    void StopActivity();

    // Replaces the inhibitor (tests); a held request moves to the new one.
    void setInhibitor(std::unique_ptr<TSleepInhibitor> inhibitor);
    int32_t activityDepth() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<TSleepInhibitor> inhibitor_;
    int32_t depth_ = 0;
    bool held_ = false;
};

// The program's one instance, over the login manager.
TPowerManagement& powerManagement();

}  // namespace vestrel
