#pragma once

// A statistics runner for a plot that holds each computation back until the test releases
// it, so that a test sees the plot while a computation is still running.

#include <functional>
#include <vector>

#include "viewer/plot_view.h"

namespace quorl::testing {

// Installed on a plot for its lifetime (the plot must outlive it). Computations run on the
// test's thread: those held when `release` is called, and every later one at once, as it
// starts.
class HeldStatistics {
  public:
    explicit HeldStatistics(Plot& plot) : plot_(plot) {
        plot.set_statistics_runner([this](std::function<void()> computation) {
            if (holding_) {
                held_.push_back(std::move(computation));
            } else {
                computation();
            }
        });
    }
    HeldStatistics(const HeldStatistics&) = delete;
    HeldStatistics& operator=(const HeldStatistics&) = delete;
    ~HeldStatistics() {
        release();
        plot_.set_statistics_runner(nullptr);
    }

    std::size_t held() const { return held_.size(); }
    void release() {
        holding_ = false;
        std::vector<std::function<void()>> computations;
        computations.swap(held_);
        for (auto& computation : computations) {
            computation();
        }
    }

  private:
    Plot& plot_;
    bool holding_ = true;
    std::vector<std::function<void()>> held_;
};

}  // namespace quorl::testing
