// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textkinds.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "core/logging.h"
#include "core/programenvironment.h"
#include "signatures/textclassifier.h"

namespace vestrel {

// Hands texts to worker threads and returns futures for their kinds. ask() looks the bytes up
// among earlier answers, else queues a job whose promise feeds the answer it returns; work() takes
// jobs in order and fulfils them. mutex_ guards only jobs_ and ending_: the answers, started_ and
// threads_ are touched by ask() without a lock, so calls to ask() must not overlap.
TTextKindPool::TTextKindPool(unsigned threads) : threadCount_(std::max(threads, 1u))
{
    std::promise<std::string> none;
    none.set_value({});
    noKind_ = std::make_shared<const TTextKindAnswer>(none.get_future().share());
}

TTextKindPool::~TTextKindPool()
{
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock, so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up and block the join.
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

unsigned TTextKindPool::threadsBesideScan()
{
    constexpr unsigned most = 4;
    const uint32_t processors = UsableProcessorCount();
    // A count of 0 gives 1, and 16 gives 4.
    return std::clamp<unsigned>(processors, 1, most);
}

std::shared_ptr<const TTextKindAnswer> TTextKindPool::ask(const uint8_t* data, size_t size)
{
    if (!data || size == 0 || !TTextClassifier::mayHaveKind(data, size)) return noKind_;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const auto known = answered_.find(bytes); known != answered_.end()) return known->second;
    if (!started_) start();
    std::promise<std::string> kind;
    if (threads_.empty()) {
        // No thread could be started: the caller asks libmagic itself.
        if (!ownClassifier_) ownClassifier_ = std::make_unique<TTextClassifier>();
        kind.set_value(ownClassifier_->classifyKind(data, size));
        return std::make_shared<const TTextKindAnswer>(kind.get_future().share());
    }
    auto answer = std::make_shared<const TTextKindAnswer>(kind.get_future().share());
    // With heads of 1024 bytes, the 8193rd distinct one empties the map. Answers already handed
    // out live on through their shared pointers, and queued jobs hold their own promises.
    if (answeredBytes_ + size > answeredLimit) {
        answered_.clear();
        answeredBytes_ = 0;
    }
    answeredBytes_ += size;
    answered_.emplace(bytes, answer);
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(bytes), std::move(kind)});
    }
    wake_.notify_one();
    return answer;
}

void TTextKindPool::start()
{
    // Set before the attempt, so that a failed start is not tried again; threads started before
    // the failure still serve the queue.
    started_ = true;
    try {
        for (unsigned i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
        LogFmt(TLogLevel::Warning, "TTextKindPool: %d of %d threads started: %s", threads_.size(), threadCount_,
               e.what());
    }
}

void TTextKindPool::work()
{
    // A handle of libmagic is used by one thread at a time: each thread
    // loads its own.
    TTextClassifier classifier;
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            // Reached with an empty queue only when ending, so queued jobs are finished first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        const auto* data = reinterpret_cast<const uint8_t*>(job.bytes.data());
        std::string kind;
        try {
            kind = classifier.classifyKind(data, job.bytes.size());
        } catch (const std::bad_alloc&) {
            // The text is kept, named by its character set.
            Log(TLogLevel::Error, "TTextKindPool: no memory to tell a text's kind");
        }
        // Set after a failure too, with an empty kind: a promise dropped unset would make kind()
        // throw.
        job.kind.set_value(std::move(kind));
    }
}

}  // namespace vestrel
