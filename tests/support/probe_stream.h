#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/probe.h"
#include "support/recording_io.h"

namespace quorl::testing {

// The bytes a real probe writes, taken piece by piece, to feed a recorder under test.
class ProbeStream {
public:
    ProbeStream(const std::string& process, const std::string& thread, std::chrono::nanoseconds start,
                std::chrono::nanoseconds threshold = std::chrono::nanoseconds{0},
                std::chrono::nanoseconds period = std::chrono::milliseconds{1}, int priority = 7)
        : log_(std::make_shared<WriteLog>()), probe_(std::make_unique<Probe>()), start_(start) {
        probe_->init(process, thread, start, period, priority, std::make_unique<RecordingIO>(log_));
        if (threshold.count() != 0) {
            probe_->set_threshold(threshold);
        }
    }

    Probe& probe() { return *probe_; }
    void tick(std::chrono::nanoseconds t) {
        probe_->log(t);
        logged_.push_back((t - start_).count());
    }
    // Every tick logged, in ns since the start, as a parser of the recording must read it.
    const std::vector<std::int64_t>& logged() const { return logged_; }

    // Everything written since the last take, buffered words included.
    std::vector<std::uint8_t> take() {
        if (probe_) {
            probe_->flush();
        }
        return rest();
    }
    // Ends the stream (words, sentinel) and returns what was not taken yet.
    std::vector<std::uint8_t> finish() {
        probe_.reset();
        return rest();
    }
    // Every byte written so far.
    std::vector<std::uint8_t> all() const { return log_->bytes(); }

private:
    std::vector<std::uint8_t> rest() {
        auto bytes = log_->bytes();
        std::vector<std::uint8_t> fresh(bytes.begin() + static_cast<std::ptrdiff_t>(taken_), bytes.end());
        taken_ = bytes.size();
        return fresh;
    }

    std::shared_ptr<WriteLog> log_;
    std::unique_ptr<Probe> probe_;
    std::size_t taken_ = 0;
    std::chrono::nanoseconds start_;
    std::vector<std::int64_t> logged_;
};

}  // namespace quorl::testing
