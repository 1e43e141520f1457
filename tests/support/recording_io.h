#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/abstract_io.h"

namespace quorl::testing {

// What a RecordingIO saw; shared so that a test can read it after the endpoint has been
// handed over to (and destroyed by) its owner.
struct WriteLog {
    std::vector<std::vector<std::uint8_t>> writes;  // one entry per write call
    bool destroyed = false;
    // Per call: how many bytes to accept; -1 fails with `error`. Empty: accept everything.
    std::vector<long> accept_plan;
    int error = EPIPE;

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> all;
        for (const auto& w : writes) {
            all.insert(all.end(), w.begin(), w.end());
        }
        return all;
    }
};

// An endpoint that records every write call, so tests can see how a stream was cut into
// writes, and can be told to accept only part of a write or to fail.
class RecordingIO final : public AbstractIO {
public:
    explicit RecordingIO(std::shared_ptr<WriteLog> log)
        : AbstractIO(access::Read | access::Write | access::ReadWrite), log_(std::move(log)) {
        open(access::Write);
    }
    ~RecordingIO() override { log_->destroyed = true; }

    long read(void*, long) override { return 0; }
    long write(const void* data, long size) override {
        long accepted = size;
        const auto call = log_->writes.size();
        if (call < log_->accept_plan.size()) {
            accepted = log_->accept_plan[call] < 0 ? -1 : std::min(size, log_->accept_plan[call]);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        log_->writes.emplace_back(bytes, bytes + std::max(accepted, 0L));
        if (accepted < 0) {
            errno = log_->error;
        }
        return accepted;
    }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

private:
    std::shared_ptr<WriteLog> log_;
};

}  // namespace quorl::testing
