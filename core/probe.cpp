#include "probe.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorl {

// One write for word and payload, from the stack (the hot path never allocates): a probe killed
// between two writes would leave a command cut off from its payload, which ends every reader's
// walk through the stream there.
template <typename Payload>
void Probe::write_command(std::uint32_t command, Payload payload) {
    static_assert(sizeof(Payload) <= sizeof(std::int64_t));
    std::uint8_t record[sizeof command + sizeof payload];
    std::memcpy(record, &command, sizeof command);
    std::memcpy(record + sizeof command, &payload, sizeof payload);
    write_all(record, static_cast<long>(sizeof record));
}

Probe::Probe() {
    // Room for a whole batch, so that logging never allocates, not even the first time.
    buffer_.reserve(kBatchWords);
}

Probe::~Probe() {
    if (endpoint_) {
        flush();
        const std::uint32_t sentinel = word::kEndOfStream;
        write_all(&sentinel, sizeof sentinel);
    }
}

void Probe::init(std::string_view process, std::string_view thread, std::chrono::nanoseconds start,
                 std::chrono::nanoseconds period, int priority,
                 std::unique_ptr<AbstractIO> endpoint) {
    // Words logged for the previous stream belong to it, not to the new one.
    flush();
    reference_ = std::chrono::nanoseconds{0};
    endpoint_ = std::move(endpoint);

    const auto header = build_tick_header(TickTag{}, start, process, thread);
    write_all(header.data(), static_cast<long>(header.size()));
    update_period(period);
    update_priority(priority);
}

void Probe::flush() {
    if (buffer_.empty()) {
        return;
    }
    write_all(buffer_.data(), static_cast<long>(buffer_.size() * sizeof(std::uint32_t)));
    buffer_.clear();
}

void Probe::update_reference(std::chrono::nanoseconds t) {
    flush();
    reference_ = t;
    const std::int64_t payload = t.count();
    write_command(word::kReference, payload);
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
