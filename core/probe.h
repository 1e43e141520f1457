#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "abstract_io.h"
#include "byte_order.h"
#include "clock.h"
#include "tick_format.h"

namespace quorl {

// Turns the start and end instants of a periodic task's cycles into a tick stream on an
// endpoint (a tick file or a socket to the recorder). Built for the task's hot path: a tick
// normally costs one 4-byte append to a reserved buffer, written out every 11 words.
// Not synchronised: a probe and its guards belong to one thread at a time.
//
// Write failures are not reported: a real-time loop must keep running when the recorder goes
// away. Without an endpoint (before `init`) every operation keeps its state and writes nothing.
//
// A blocking endpoint takes every write whole: a peer that stops reading holds the loop in
// `log` once the socket's buffers are full. A non-blocking endpoint never holds it: what the
// endpoint does not take waits in a backlog of fixed size, and when that is full whole records
// are dropped. The stream stays readable across such a hole: an even number of ticks is left
// out (so cycle starts and ends keep their places) and the first tick behind it is a reference
// command (so later sample words have their base).
class Probe {
public:
    // Sample words per write: the buffer is flushed once it holds more than 40 bytes.
    static constexpr std::size_t kBatchWords = 11;

    Probe();
    // Flushes, ends the stream with its sentinel and closes the endpoint.
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Takes over an already opened endpoint and writes the header, the period and the priority.
    // A previous endpoint gets its buffered words and is then closed without a sentinel; the
    // new stream starts from reference 0, so its first tick is a reference command.
    void init(std::string_view process, std::string_view thread, std::chrono::nanoseconds start,
              std::chrono::nanoseconds period, int priority, std::unique_ptr<AbstractIO> endpoint);

    // Records one tick at `t` (ns since the epoch).
    void log(std::chrono::nanoseconds t) {
        const std::int64_t difference = wrapping_sub(t.count(), reference_.count());
        if (difference < 0 || difference > word::kMaxSample) [[unlikely]] {
            update_reference(t);
            return;
        }
        buffer_.push_back(static_cast<std::uint32_t>(difference));
        if (buffer_.size() >= kBatchWords) [[unlikely]] {
            flush();
        }
    }

    // Writes the buffered words in one write and empties the buffer, whatever the result.
    void flush();
    // A reference command at `t`; it is a tick itself. Flushes first.
    void update_reference(std::chrono::nanoseconds t);
    // Period and priority commands are written at once, without flushing: readers take them
    // as position-independent.
    void update_period(std::chrono::nanoseconds period);
    void update_priority(int priority);
    // The cycle-time threshold for the recorder's blackbox mode. Flushes first.
    void set_threshold(std::chrono::nanoseconds threshold);

    std::chrono::nanoseconds period() const { return period_; }
    int priority() const { return priority_; }
    std::chrono::nanoseconds reference() const { return reference_; }
    bool has_endpoint() const { return endpoint_ != nullptr; }

private:
    // Backlog room of a non-blocking endpoint, besides the header.
    static constexpr std::size_t kBacklogBytes = 64 * 1024;

    // Word and payload (at most 8 bytes) as one record; defined beside its callers.
    template <typename Payload>
    bool write_command(std::uint32_t command, Payload payload);
    // One record (header, batch, command, sentinel) to the endpoint, whole or not at all;
    // false when it was dropped.
    bool write_record(const void* data, std::size_t size);
    // Writes everything unless the endpoint fails: a short write would shift every later word.
    void write_all(const void* data, long size);
    // Hands the backlog to a non-blocking endpoint, as far as it takes it.
    void drain_backlog();
    // Leaves out `ticks` ticks; the next tick becomes a reference command, once an even
    // number of ticks is left out in all.
    void start_hole(std::size_t ticks);

    std::chrono::nanoseconds period_{0};
    std::int32_t priority_ = 0;
    std::vector<std::uint32_t> buffer_;
    std::chrono::nanoseconds reference_{0};
    std::unique_ptr<AbstractIO> endpoint_;
    // Non-blocking endpoints only: bytes written to the probe but not yet taken, from
    // `backlog_sent_` on; reserved at `init`, so it never grows while logging.
    std::vector<std::uint8_t> backlog_;
    std::size_t backlog_sent_ = 0;
    // A hole is open while `reference_` is far from every tick, so that each log goes to
    // `update_reference` until one is written as a reference. It has left out an odd number
    // of ticks: the next one is left out too.
    bool hole_odd_ = false;
};

// Scope guard for one cycle: a tick on construction (cycle start) and one on destruction
// (cycle end). Lives on the task's own thread, inside the loop body.
class ProbeGuard {
public:
    explicit ProbeGuard(Probe& probe) : probe_(probe) { probe_.log(since_epoch()); }
    ~ProbeGuard() { probe_.log(since_epoch()); }
    ProbeGuard(const ProbeGuard&) = delete;
    ProbeGuard& operator=(const ProbeGuard&) = delete;

private:
    Probe& probe_;
};

}  // namespace quorl
