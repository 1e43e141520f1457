#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sample_pyramid.h"

namespace quorl {

// Extends one curve's pyramid behind the cycles a loader takes in: on the loader's thread, or
// for a long recording on a thread of its own, so that summarising it overlaps decoding it
// instead of adding to it.
//
// The loader calls `extend` with how many samples a column it fills now holds (on a thread of
// its own the worker takes them in later; `extend` never blocks) and `wait` before it moves the
// column or reads the builder; the column's samples below the count must not change after
// `extend`. Used by one thread; the builder is the worker's between `extend` and `wait`.
class PyramidWorker {
  public:
    // What a sample is: the difference of two neighbouring cycle starts, or an up time.
    enum class Samples : std::uint8_t { StartDifferences, Values };

    PyramidWorker(SamplePyramidBuilder& builder, Samples samples, bool own_thread);
    ~PyramidWorker();
    PyramidWorker(const PyramidWorker&) = delete;
    PyramidWorker& operator=(const PyramidWorker&) = delete;

    bool own_thread() const { return thread_.joinable(); }
    // The builder is to take in `count` samples of `column` (for StartDifferences, `count` + 1
    // starts).
    void extend(std::size_t count, const std::int64_t* column);
    // Returns once every sample handed over is in the builder.
    void wait();
    // Time spent extending so far; only after `wait`.
    std::chrono::steady_clock::duration spent() const { return spent_; }

  private:
    void run();
    // Takes the samples up to `count` in, timed.
    void take_in(std::size_t count, const std::int64_t* column);

    SamplePyramidBuilder& builder_;
    const Samples samples_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t target_ = 0;
    const std::int64_t* column_ = nullptr;
    std::size_t done_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::duration spent_{};
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace quorl
