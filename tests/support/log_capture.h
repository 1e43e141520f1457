#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace quorl::testing {

// Collects the library's messages while it lives, instead of letting them reach standard
// output; the sink before it is restored at its end. Messages from any thread are collected.
class LogCapture {
public:
    LogCapture()
        : previous_(set_log_sink([this](std::string_view message) {
              std::lock_guard lock(mutex_);
              text_ += message;
          })) {}
    ~LogCapture() { set_log_sink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What was logged so far.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // What was logged so far, starting afresh.
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    LogSink previous_;  // last: set once the members the sink uses exist
};

}  // namespace quorl::testing
