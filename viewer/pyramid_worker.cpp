#include "pyramid_worker.h"

namespace quorl {

PyramidWorker::PyramidWorker(SamplePyramidBuilder& builder, Samples samples)
    : builder_(builder), samples_(samples), thread_([this] { run(); }) {}

PyramidWorker::~PyramidWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PyramidWorker::extend(std::size_t count, const std::int64_t* column) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = count;
        column_ = column;
    }
    changed_.notify_all();
}

void PyramidWorker::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_ == target_; });
}

void PyramidWorker::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || done_ != target_; });
        if (stopping_) {
            return;
        }
        const std::size_t count = target_;
        const std::int64_t* column = column_;
        lock.unlock();
        const Clock::time_point began = Clock::now();
        if (samples_ == Samples::StartDifferences) {
            builder_.extend(count, [column](std::size_t i) { return column[i + 1] - column[i]; });
        } else {
            builder_.extend(count, [column](std::size_t i) { return column[i]; });
        }
        const Clock::duration took = Clock::now() - began;
        lock.lock();
        spent_ += took;
        done_ = count;
        changed_.notify_all();
    }
}

}  // namespace quorl
