#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace quorl {

// The outcome of an operation that can fail for a reason a person must be told: success, or
// what failed on what (a path, a peer) together with the system's cause when there is one.
// The cause is the errno the system gave, never a stand-in, so that "Permission denied" stays
// "Permission denied". A plain value: copy it, return it, keep it. Any thread.
class Status {
  public:
    // Success.
    Status() = default;

    // A failure. `what` says what failed and on what, for example "cannot open /data/run.tick";
    // it must not be empty. `cause` is the system's reason, empty when there is none (a file
    // whose content is wrong fails without one).
    static Status failure(std::string what, std::error_code cause = {}) {
        return Status(std::move(what), cause);
    }
    // A failure that the system's cause tells alone, for a caller that names what it was doing
    // on what itself (it prints "path: cause"); `cause` must be set.
    static Status failure(std::error_code cause) { return Status({}, cause); }

    bool ok() const { return what_.empty() && !cause_; }
    const std::string& what() const { return what_; }
    const std::error_code& cause() const { return cause_; }
    // "what: cause", or just one of them when the other is missing; empty on success.
    std::string message() const {
        if (what_.empty()) {
            return cause_ ? cause_.message() : std::string();
        }
        return cause_ ? what_ + ": " + cause_.message() : what_;
    }

  private:
    Status(std::string what, std::error_code cause) : what_(std::move(what)), cause_(cause) {}

    std::string what_;
    std::error_code cause_;
};

}  // namespace quorl
