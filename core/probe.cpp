#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quorl {

// A reference far from any tick: every log goes to `update_reference` while a hole is open.
constexpr std::chrono::nanoseconds kNoReference{std::numeric_limits<std::int64_t>::min()};

// One write for word and payload, from the stack (the hot path never allocates): a probe killed
// between two writes would leave a command cut off from its payload, which ends every reader's
// walk through the stream there.
template <typename Payload>
bool Probe::write_command(std::uint32_t command, Payload payload) {
    static_assert(sizeof(Payload) <= sizeof(std::int64_t));
    std::uint8_t record[sizeof command + sizeof payload];
    std::memcpy(record, &command, sizeof command);
    std::memcpy(record + sizeof command, &payload, sizeof payload);
    return write_record(record, sizeof record);
}

Probe::Probe() {
    // Room for a whole batch, so that logging never allocates, not even the first time.
    buffer_.reserve(kBatchWords);
}

Probe::~Probe() {
    if (endpoint_) {
        flush();
        const std::uint32_t sentinel = word::kEndOfStream;
        write_record(&sentinel, sizeof sentinel);
    }
}

void Probe::init(std::string_view process, std::string_view thread, std::chrono::nanoseconds start,
                 std::chrono::nanoseconds period, int priority,
                 std::unique_ptr<AbstractIO> endpoint) {
    // Words logged for the previous stream belong to it, not to the new one.
    flush();
    reference_ = std::chrono::nanoseconds{0};
    endpoint_ = std::move(endpoint);
    backlog_.clear();
    backlog_sent_ = 0;
    hole_odd_ = false;

    const auto header = build_tick_header(TickTag{}, start, process, thread);
    if (endpoint_ && !endpoint_->is_blocking()) {
        backlog_.reserve(kBacklogBytes + header.size());
    }
    write_record(header.data(), header.size());
    update_period(period);
    update_priority(priority);
}

void Probe::flush() {
    if (buffer_.empty()) {
        return;
    }
    if (!write_record(buffer_.data(), buffer_.size() * sizeof(std::uint32_t))) {
        start_hole(buffer_.size());
    }
    buffer_.clear();
}

void Probe::update_reference(std::chrono::nanoseconds t) {
    flush();
    if (hole_odd_) {
        hole_odd_ = false;  // this tick evens the hole out
        return;
    }
    reference_ = t;
    const std::int64_t payload = t.count();
    if (!write_command(word::kReference, payload)) {
        start_hole(1);
    }
}

void Probe::start_hole(std::size_t ticks) {
    hole_odd_ = hole_odd_ != (ticks % 2 == 1);
    reference_ = kNoReference;
}

void Probe::update_period(std::chrono::nanoseconds period) {
    period_ = period;
    const std::int64_t payload = period.count();
    write_command(word::kPeriod, payload);
}

void Probe::update_priority(int priority) {
    priority_ = priority;
    const std::int32_t payload = priority;
    write_command(word::kPriority, payload);
}

void Probe::set_threshold(std::chrono::nanoseconds threshold) {
    flush();
    const std::int64_t payload = threshold.count();
    write_command(word::kThreshold, payload);
}

bool Probe::write_record(const void* data, std::size_t size) {
    if (!endpoint_ || endpoint_->is_blocking()) {
        write_all(data, static_cast<long>(size));
        return true;
    }
    drain_backlog();
    if (backlog_sent_ == backlog_.size()) {
        backlog_.clear();
        backlog_sent_ = 0;
    }
    if (backlog_.size() + size > backlog_.capacity() && backlog_sent_ > 0) {
        backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_sent_));
        backlog_sent_ = 0;
    }
    if (backlog_.size() + size > backlog_.capacity()) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    backlog_.insert(backlog_.end(), bytes, bytes + size);
    drain_backlog();
    return true;
}

void Probe::drain_backlog() {
    while (backlog_sent_ < backlog_.size()) {
        const long written = endpoint_->write(backlog_.data() + backlog_sent_,
                                              static_cast<long>(backlog_.size() - backlog_sent_));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // full for now (or failed): the backlog waits for the next record
        }
        backlog_sent_ += static_cast<std::size_t>(written);
    }
}

void Probe::write_all(const void* data, long size) {
    if (!endpoint_) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const long written = endpoint_->write(bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // endpoint failed or discards: the probe keeps running regardless
        }
        bytes += written;
        size -= written;
    }
}

}  // namespace quorl
