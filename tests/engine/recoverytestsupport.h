// SPDX-License-Identifier: GPL-3.0-or-later
// A listener that records what the engine tells the window, with answers the
// test chooses, and a worker that runs an operation the test gives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "engine/recovery.h"
#include "support/overwrittentruth.h"
#include "support/resulttree.h"

namespace vestrel::test {

// A listener of scans run straight on the test's thread: it answers every
// question yes, translates nothing, counts the changes of the disk list, and
// cancels the scan at its n-th activity report when cancelAtActivityReport
// is set.
class TQuietScanListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double percent) override
    {
        if (percent >= 0) return true;
        return ++activityReports != cancelAtActivityReport;
    }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return answer::yes; }
    void diskListChanged() override { ++diskListChanges; }
    void RecoveryItemChanged(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return answer::diskFullStop; }
    void RecoveryStatistic(const TRecoveryStatistic&) override {}

    int activityReports = 0;
    int cancelAtActivityReport = -1;
    int diskListChanges = 0;
};

// Answers the engine's texts from one of the program's language files, as
// the window does.
class TLanguageFileListener : public TQuietScanListener {
public:
    explicit TLanguageFileListener(const std::string& file)
    {
        std::ifstream in(std::string(VESTREL_SOURCE_DIR) + "/resources/lang/" + file);
        for (std::string line; std::getline(in, line);)
            if (const size_t equals = line.find('='); line.starts_with("core_") && equals != std::string::npos)
                texts[line.substr(5, equals - 5)] = line.substr(equals + 1);
    }
    void RecoveryTranslate(const std::string& key, std::string& text) override
    {
        const auto found = texts.find(key);
        text = found != texts.end() ? found->second : key;
    }
    std::map<std::string, std::string> texts;
};

class TRecordingListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double percent) override
    {
        note("progress");
        std::lock_guard guard(lock);
        progress.push_back(percent);
        return progressAnswer;
    }
    void RecoveryMessage(TLogLevel, const std::string& text) override
    {
        checkThread();
        std::lock_guard guard(lock);
        messages.push_back(text);
    }
    void RecoveryThreadFinished(TRecoveryThread*) override
    {
        note("finished");
        ++finishedCount;
    }
    void RecoveryStatusText(const std::string& text) override { note("status " + text); }
    int32_t RecoveryQuestion(const std::string& text) override
    {
        note("question " + text);
        return questionAnswer;
    }
    void diskListChanged() override { note("disklist"); }
    void RecoveryItemChanged(TVolumeItem*) override { note("item"); }
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = "core_" + key; }
    void RecoveryInfoMsg(const std::string& text, int32_t) override { note("info " + text); }
    int32_t RecoveryDiskFull(const std::string& text, uint64_t) override
    {
        note("diskfull " + text);
        return diskFullAnswer;
    }
    void RecoveryStatistic(const TRecoveryStatistic&) override { note("statistic"); }

    std::vector<std::string> eventList()
    {
        std::lock_guard guard(lock);
        return events;
    }
    void note(const std::string& event)
    {
        checkThread();
        record(event);
    }
    // For the test's own marks, from any thread.
    void record(const std::string& event)
    {
        std::lock_guard guard(lock);
        events.push_back(event);
    }
    // Events may only reach the window on its own thread.
    void checkThread()
    {
        if (std::this_thread::get_id() != mainThread) ++offMainThreadCalls;
    }

    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> offMainThreadCalls{0};
    std::atomic<int> finishedCount{0};
    bool progressAnswer = true;
    int32_t questionAnswer = answer::yes;
    int32_t diskFullAnswer = answer::diskFullGoOn;
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<double> progress;
    std::vector<std::string> messages;
};

class TTestWorker : public TRecoveryThread {
public:
    using Operation = std::function<bool(TTestWorker&)>;
    TTestWorker(TRecovery* owner, Operation operation, bool keepsResult = false)
        : TRecoveryThread(owner), operation_(std::move(operation)), keepsResult_(keepsResult)
    {
    }
    const char* className() const noexcept override { return "TTestWorker"; }

protected:
    bool runOperation() override { return operation_(*this); }
    bool keepsResult() const override { return keepsResult_; }

private:
    Operation operation_;
    bool keepsResult_;
};

// Pumps the main thread's queue until the condition holds or ten seconds pass.
template <typename Condition>
bool PumpUntil(IMainThreadDispatcher& dispatcher, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatcher.processPending(std::chrono::milliseconds(5));
    }
    return true;
}

// What a read of the item gives, up to its size.
inline std::string ItemBytes(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(std::max<int64_t>(item.getSize(), 0)), '\0');
    int64_t pos = 0;
    while (pos < static_cast<int64_t>(data.size())) {
        const int32_t n = item.readfileAt(data.data() + pos, static_cast<int32_t>(data.size() - pos), pos);
        if (n <= 0) break;
        pos += n;
    }
    data.resize(static_cast<size_t>(pos));
    return data;
}

// An item's path below its volume's root folder, as fls writes it.
inline std::string PathOf(TVolumeItem* item)
{
    const TVolumeItem* root = item->volume ? item->volume->rootItem : nullptr;
    std::string path = item->name;
    for (TVolumeItem* up = item->parent; up && up != root && up->parent && path.size() < 4096; up = up->parent)
        path = up->name + "/" + path;
    return path;
}

}  // namespace vestrel::test
