// SPDX-License-Identifier: GPL-3.0-or-later
// The kinds of texts asked of libmagic on threads of their own while the
// scan goes on: libmagic's tests of kinds take half a millisecond a text,
// more than the scan spends on the text itself. A text's first bytes are
// handed over and an answer comes back at once; its kind is read from the
// answer when the file is made, which waits for it only if the threads
// are behind. libmagic's answer for the same bytes is the same on every
// thread, so the kinds are those the scan would have asked itself. The
// same first bytes are asked once (copies of one file, one header in many
// trees). The threads start with the first text asked and end with the
// object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vestrel {

class TTextClassifier;

// The kind of one text ("text/c"), empty for text of no particular kind.
class TTextKindAnswer {
public:
    explicit TTextKindAnswer(std::shared_future<std::string> kind) : kind_(std::move(kind)) {}
    // Whether the kind is known, so that reading it does not wait.
    bool ready() const { return kind_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    const std::string& kind() const { return kind_.get(); }

private:
    std::shared_future<std::string> kind_;
};

class TTextKindPool {
public:
    // With that many threads; at least one.
    explicit TTextKindPool(unsigned threads);
    // The threads finish the texts asked, then end.
    ~TTextKindPool();
    TTextKindPool(const TTextKindPool&) = delete;
    TTextKindPool& operator=(const TTextKindPool&) = delete;

    // The threads a scan asks with: one for each processor it may use, at
    // most four. The scan's own thread spends less time on a text than
    // libmagic does, and at its end it only waits for the kinds.
    static unsigned threadsBesideScan();

    // The kind of the text whose first bytes these are (copied): one that
    // bears no mark of a kind has none (TTextClassifier::mayHaveKind) and
    // is answered at once.
    std::shared_ptr<const TTextKindAnswer> ask(const uint8_t* data, size_t size);

private:
    struct TJob {
        std::string bytes;
        std::promise<std::string> kind;
    };
    void start();
    void work();

    const unsigned threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TJob> jobs_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
    bool started_ = false;
    // The answers by the bytes asked, emptied when they hold answeredLimit bytes.
    static constexpr size_t answeredLimit = 8 << 20;
    std::unordered_map<std::string, std::shared_ptr<const TTextKindAnswer>> answered_;
    size_t answeredBytes_ = 0;
    std::shared_ptr<const TTextKindAnswer> noKind_;
    // Where no thread could be started, the caller's own handle.
    std::unique_ptr<TTextClassifier> ownClassifier_;
};

}  // namespace vestrel
