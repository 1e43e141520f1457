/*
 * Feeds a growing column of samples into a pyramid builder, inline on the caller's thread or on a
 * thread looping in `run`. With a thread, `extend` only stores the latest count and column under
 * `mutex_`, `run` takes them in, and `wait` blocks until `done_` equals `target_`. One condition
 * variable carries both the hand-over and the completion.
 */
#include "pyramid_worker.h"

namespace quorl {

PyramidWorker::PyramidWorker(SamplePyramidBuilder& builder, Samples samples, bool own_thread)
    : builder_(builder), samples_(samples) {
    if (own_thread) {
        thread_ = std::thread([this] { run(); });
    }
}

PyramidWorker::~PyramidWorker() {
    if (!own_thread()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PyramidWorker::extend(std::size_t count, const std::int64_t* column) {
    if (!own_thread()) {
        take_in(count, column);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = count;
        column_ = column;
    }
    changed_.notify_all();
}

void PyramidWorker::wait() {
    if (!own_thread()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_ == target_; });
}

void PyramidWorker::take_in(std::size_t count, const std::int64_t* column) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    if (samples_ == Samples::StartDifferences) {
        // Starts 0, 10, 21 with a count of 2 give 10 and 11: the last difference reads
        // `column[count]`.
        builder_.extend(count, [column](std::size_t i) { return column[i + 1] - column[i]; });
    } else {
        builder_.extend(count, [column](std::size_t i) { return column[i]; });
    }
    spent_ += Clock::now() - began;
}

void PyramidWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || done_ != target_; });
        if (stopping_) {
            return;
        }
        // Copied under the lock, since `extend` may replace both during the work; `done_` then
        // differs from the new target and the loop goes round without sleeping.
        const std::size_t count = target_;
        const std::int64_t* column = column_;
        lock.unlock();
        take_in(count, column);  // spent_ is read only after `wait`, under the lock
        lock.lock();
        done_ = count;
        changed_.notify_all();
    }
}

}  // namespace quorl
