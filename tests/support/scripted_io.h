#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/abstract_io.h"

namespace quorl::testing {

// What a ScriptedIO hands out: the bytes of each future read, in order, then either "nothing
// yet" (EAGAIN), the peer's close (0) or a read error.
struct ReadScript {
    std::deque<std::vector<std::uint8_t>> reads;
    bool closed = false;
    int error = 0;

    void send(const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty()) {
            reads.push_back(bytes);
        }
    }
    // One read per byte, as a peer trickling its stream would cause.
    void send_bytewise(const std::vector<std::uint8_t>& bytes) {
        for (auto b : bytes) {
            reads.push_back({b});
        }
    }
};

// A non-blocking peer under the test's control, standing in for an accepted socket.
class ScriptedIO final : public AbstractIO {
public:
    explicit ScriptedIO(std::shared_ptr<ReadScript> script)
        : AbstractIO(access::ReadWrite | access::NonBlocking, access::ReadWrite | access::NonBlocking),
          script_(std::move(script)) {}

    long read(void* buffer, long size) override {
        auto& reads = script_->reads;
        if (!reads.empty()) {
            auto& next = reads.front();
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), next.size());
            std::memcpy(buffer, next.data(), n);
            next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
            if (next.empty()) {
                reads.pop_front();
            }
            return static_cast<long>(n);
        }
        if (script_->closed) {
            return 0;
        }
        errno = script_->error != 0 ? script_->error : EAGAIN;
        return -1;
    }
    long write(const void*, long size) override { return size; }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

private:
    std::shared_ptr<ReadScript> script_;
};

}  // namespace quorl::testing
