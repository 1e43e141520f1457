#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "abstract_io.h"
#include "byte_order.h"
#include "clock.h"
#include "tick_format.h"

namespace quorl {

// Turns the start and end instants of a periodic task's cycles into a tick stream on an
// endpoint (a tick file or a socket to the recorder). Built for the task's hot path: a tick
// normally costs one 4-byte store into a buffer reserved at `init`. The buffer is handed to
// the endpoint in one write once it holds `kBatchBytes`, or once `max_batch_age` has passed
// since the last write, judged from the tick times themselves (no clock read of its own): at
// 1 kHz about 100 writes a second. A task that is killed loses at most that age of ticks.
// Not synchronised: a probe and its guards belong to one thread at a time.
//
// Every write is first tried without waiting. What the endpoint does not take at once stays
// in the buffer (`kBufferBytes`) and goes with a later write, so a reader's pause of seconds
// costs the task nothing. Only when the buffer is full:
// - a blocking endpoint is waited for, before the next cycle start (`AbstractIO::wait_writable`,
//   which an endpoint may make interruptible: an exception from it leaves every tick logged so
//   far in the buffer, to be written later, and the start whose wait it ended unlogged, so
//   that the task's next call still starts a cycle; a cycle's end never waits);
// - a non-blocking endpoint makes the probe leave out whole cycles until there is room: a
//   hole begins at a cycle's start and ends before another, so no cycle pairs ticks across it.
//   `dropped_ticks` counts them.
// Write failures never reach the task: once the endpoint fails (a recorder that went away, a
// full disk) the probe stops writing, counts every tick since as dropped, and `recording`
// turns false.
class Probe {
public:
    // A batch is written at the latest when it holds this many bytes.
    static constexpr std::size_t kBatchBytes = 16384;
    static constexpr std::chrono::nanoseconds kDefaultMaxBatchAge = std::chrono::milliseconds{10};
    // What the probe holds for an endpoint that does not take it yet (besides the header).
    static constexpr std::size_t kBufferBytes = std::size_t{256} * 1024;
    // How long ending the stream waits for a slow endpoint before it gives up.
    static constexpr std::chrono::milliseconds kCloseTimeout{1000};

    Probe();
    // `close`s the stream; never throws.
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Takes over an already opened endpoint, writes the header, the period and the priority,
    // and a threshold set before. A previous endpoint gets what is buffered for it (waiting
    // at most `kCloseTimeout`) and is closed without a sentinel; the new stream starts from
    // reference 0, so its first tick is a reference command.
    void init(std::string_view process, std::string_view thread, std::chrono::nanoseconds start,
              std::chrono::nanoseconds period, int priority, std::unique_ptr<AbstractIO> endpoint,
              std::chrono::nanoseconds max_batch_age = kDefaultMaxBatchAge);

    // Records one tick at `t` (ns since the epoch). Never throws, except from a wait that the
    // endpoint interrupts.
    void log(std::chrono::nanoseconds t) {
        const std::int64_t difference = wrapping_sub(t.count(), stream_reference_.count());
        // `write_at_` is 0 whenever the stream is not in its normal state.
        if (difference < 0 || difference > word::kMaxSample || size_ >= write_at_) [[unlikely]] {
            log_slow(t);
            return;
        }
        words_[size_++] = static_cast<std::uint32_t>(difference);
        ++ticks_;
        if (size_ >= write_at_ || batch_age(t) > max_batch_age_) [[unlikely]] {
            write_batch(t.count());
        }
    }

    // Hands everything buffered to the endpoint now; a blocking endpoint is waited for.
    void flush();
    // Ends the stream: the sentinel after everything buffered, waiting at most
    // `kCloseTimeout` for the endpoint, which is then closed. What it did not take counts as
    // dropped. A probe without endpoint does nothing.
    void close();

    // A reference command at `t`; it is a tick itself.
    void update_reference(std::chrono::nanoseconds t);
    // Period and priority commands; readers take them as position-independent.
    void update_period(std::chrono::nanoseconds period);
    void update_priority(int priority);
    // The cycle-time threshold for the recorder's blackbox mode. Kept: a threshold set before
    // `init` is written there, right after the priority, and again by every later `init`.
    void set_threshold(std::chrono::nanoseconds threshold);

    std::chrono::nanoseconds period() const { return period_; }
    int priority() const { return priority_; }
    std::optional<std::chrono::nanoseconds> threshold() const { return threshold_; }
    // The reference readers of the stream hold.
    std::chrono::nanoseconds reference() const { return stream_reference_; }
    bool has_endpoint() const { return endpoint_ != nullptr; }
    // True while the probe has an endpoint that has taken every write so far.
    bool recording() const { return endpoint_ != nullptr && !failed_; }
    // Ticks logged since `init` that will never reach the endpoint: left out in holes, logged
    // after the endpoint failed, or not taken when the stream was ended.
    std::uint64_t dropped_ticks() const { return dropped_; }
    // Ticks logged since `init`, dropped ones included.
    std::uint64_t logged_ticks() const { return ticks_; }

private:
    static constexpr std::size_t kBatchWords = kBatchBytes / sizeof(std::uint32_t);
    // Room kept free behind a batch for the records that must never wait for a batch: a
    // cycle's closing tick, commands, the sentinel.
    static constexpr std::size_t kReserveWords = 64;
    // What commands leave free: a cycle's end as a reference command, and the sentinel.
    static constexpr std::size_t kEndWords = 4;

    // Every tick that cannot be a plain sample word: a reference, the first tick, ticks while
    // the buffer is short of room or the endpoint failed, and ticks without endpoint.
    void log_slow(std::chrono::nanoseconds t);
    void log_tick(std::chrono::nanoseconds t, bool as_reference);
    // Before a cycle start while the buffer is short of room: hands over what the endpoint
    // takes, and waits for a blocking one. `congested_` tells whether room is still short.
    void make_room();
    // True once `words` are free: hands over what the endpoint takes, frees what it took and,
    // with `may_wait`, waits for a blocking endpoint.
    bool room_for(std::size_t words, bool may_wait);
    // Appends a record of `count` words, leaving `keep_free` words free; false when it was
    // dropped (no room, endpoint failed). Only with `may_wait` does it wait for a blocking
    // endpoint that has no room.
    bool append(const std::uint32_t* record, std::size_t count, bool may_wait, std::size_t keep_free = 0);
    // Commands leave room for a cycle's end and the sentinel, whatever their number.
    template <typename Payload>
    bool append_command(std::uint32_t command, Payload payload, bool may_wait);
    // Tries the endpoint with what is buffered; when another batch would not fit, the next
    // cycle start makes room first. Never waits.
    void write_batch(std::int64_t now);
    // Hands over as much as the endpoint takes without waiting; true when nothing is left.
    bool send_pending();
    // Waits for the endpoint until everything is sent, the endpoint fails, or `deadline`.
    bool send_all(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Moves the unsent records to the buffer's front once that frees enough room.
    void compact();
    // Ticks in the records not wholly sent.
    std::uint64_t unsent_ticks() const;
    void fail();
    std::size_t free_words() const { return capacity_ - size_; }
    bool full() const { return free_words() < kBatchWords + kReserveWords; }
    bool normal_state() const {
        return endpoint_ && !failed_ && !congested_ && !in_hole_ && !sentinel_written_;
    }
    // Time since the last write; a clock set back makes it huge, so that a write follows.
    std::uint64_t batch_age(std::chrono::nanoseconds t) const {
        return static_cast<std::uint64_t>(t.count()) - static_cast<std::uint64_t>(batch_time_);
    }
    // Where the next batch is written; 0, which sends the hot path to `log_slow`, while the
    // stream is not in its normal state.
    void schedule_next_batch();

    std::chrono::nanoseconds period_{0};
    std::int32_t priority_ = 0;
    std::optional<std::chrono::nanoseconds> threshold_;
    std::unique_ptr<AbstractIO> endpoint_;

    // The stream's bytes not yet taken by the endpoint, whole records from word 0 on (the
    // header, then records from `records_begin_`); bytes before `sent_` are taken.
    std::unique_ptr<std::uint32_t[]> words_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t records_begin_ = 0;
    std::size_t sent_ = 0;  // bytes
    // The next batch is written once `size_` reaches this, or once a tick is more than
    // `max_batch_age_` later than `batch_time_`.
    std::size_t write_at_ = 0;
    std::int64_t batch_time_ = 0;
    std::uint64_t max_batch_age_ = kDefaultMaxBatchAge.count();

    // The reference readers of the stream hold.
    std::chrono::nanoseconds stream_reference_{0};
    std::uint64_t ticks_ = 0;
    std::uint64_t dropped_ = 0;
    bool failed_ = false;
    // The buffer has no room for another batch: the next cycle start makes room first.
    bool congested_ = false;
    bool sentinel_written_ = false;
    // The current cycle's start was left out, so its end is left out too.
    bool in_hole_ = false;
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
