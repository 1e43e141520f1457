#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace quorl {

namespace {

// Ticks of the records in `words` that end after byte `from`.
std::uint64_t ticks_ending_after(const std::uint32_t* words, std::size_t begin, std::size_t end,
                                 std::size_t from) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    std::uint64_t ticks = 0;
    for (std::size_t at = begin * 4; at < end * 4;) {
        const Record record = decode_record(bytes + at, end * 4 - at);
        if (record.size == 0) {
            break;
        }
        at += record.size;
        if (at > from && is_tick(record.kind)) {
            ++ticks;
        }
    }
    return ticks;
}

}  // namespace

template <typename Payload>
bool Probe::append_command(std::uint32_t command, Payload payload, bool may_wait) {
    static_assert(sizeof(Payload) % sizeof(std::uint32_t) == 0 && sizeof(Payload) <= 8);
    std::uint32_t record[1 + sizeof(Payload) / sizeof(std::uint32_t)];
    record[0] = command;
    std::memcpy(record + 1, &payload, sizeof payload);
    return append(record, std::size(record), may_wait, command == word::kReference ? 0 : kEndWords);
}

Probe::Probe() = default;

Probe::~Probe() {
    try {
        close();
    } catch (...) {
        // An endpoint's interrupted wait (a signal in the Python layer) must not end the
        // process from a destructor; what was not sent counts as dropped.
        dropped_ += unsent_ticks();
        endpoint_.reset();
    }
}

void Probe::init(std::string_view process, std::string_view thread, std::chrono::nanoseconds start,
                 std::chrono::nanoseconds period, int priority, std::unique_ptr<AbstractIO> endpoint,
                 std::chrono::nanoseconds max_batch_age) {
    if (endpoint_) {
        // What was logged for the previous stream belongs to it, not to the new one.
        send_all(std::chrono::steady_clock::now() + kCloseTimeout);
        endpoint_.reset();
    }
    endpoint_ = std::move(endpoint);
    const auto header = build_tick_header(TickTag{}, start, process, thread);
    const std::size_t header_words = header.size() / sizeof(std::uint32_t);
    // Sized once here, so that logging never allocates.
    const std::size_t capacity = header_words + kBufferBytes / sizeof(std::uint32_t);
    if (capacity_ < capacity) {
        words_.reset(new std::uint32_t[capacity]);
        capacity_ = capacity;
    }
    std::memcpy(words_.get(), header.data(), header.size());
    size_ = header_words;
    records_begin_ = header_words;
    sent_ = 0;
    max_batch_age_ = static_cast<std::uint64_t>(std::max(max_batch_age.count(), std::int64_t{0}));
    batch_time_ = std::numeric_limits<std::int64_t>::min();  // the first tick goes out at once
    stream_reference_ = std::chrono::nanoseconds{0};
    ticks_ = 0;
    dropped_ = 0;
    failed_ = !endpoint_;
    congested_ = false;
    in_hole_ = false;
    sentinel_written_ = false;
    schedule_next_batch();

    update_period(period);
    update_priority(priority);
    if (threshold_) {
        append_command(word::kThreshold, threshold_->count(), true);
    }
    send_pending();
}

void Probe::schedule_next_batch() {
    write_at_ = normal_state() ? std::min(size_ + kBatchWords, capacity_ - kReserveWords) : 0;
}

void Probe::log_slow(std::chrono::nanoseconds t) { log_tick(t, false); }

void Probe::update_reference(std::chrono::nanoseconds t) { log_tick(t, true); }

void Probe::log_tick(std::chrono::nanoseconds t, bool as_reference) {
    if (!endpoint_) {
        return;  // before `init` or after `close`: nothing to record into
    }
    const bool opens_cycle = (ticks_ & 1) == 0;
    if (opens_cycle && !failed_) {
        // Room is made before a cycle starts, never inside one. A wait that the endpoint
        // interrupts leaves this tick unlogged, so the task's next start is a start again.
        if (congested_) {
            make_room();
        }
        in_hole_ = congested_;
        schedule_next_batch();
    }
    ++ticks_;
    if (failed_ || in_hole_ || sentinel_written_) {
        // A hole holds whole cycles: a start left out takes its end along. Behind the
        // sentinel (a close that was interrupted) nothing is part of the stream.
        ++dropped_;
        return;
    }
    // The reserve behind the batch always holds a cycle's end.
    const std::int64_t difference = wrapping_sub(t.count(), stream_reference_.count());
    bool appended = false;
    if (!as_reference && difference >= 0 && difference <= word::kMaxSample) {
        const auto sample = static_cast<std::uint32_t>(difference);
        appended = append(&sample, 1, false);
    } else {
        appended = append_command(word::kReference, t.count(), false);
        if (appended) {
            stream_reference_ = t;
        }
    }
    if (!appended) {
        ++dropped_;
        return;
    }
    if (batch_age(t) > max_batch_age_) {
        write_batch(t.count());
    }
}

void Probe::make_room() {
    congested_ = !room_for(kBatchWords + kReserveWords, true);
}

bool Probe::room_for(std::size_t words, bool may_wait) {
    if (free_words() >= words) {
        return true;
    }
    send_pending();
    compact();
    if (may_wait && !failed_ && free_words() < words && endpoint_->is_blocking()) {
        send_all(std::nullopt);
        compact();
    }
    return !failed_ && free_words() >= words;
}

void Probe::update_period(std::chrono::nanoseconds period) {
    period_ = period;
    append_command(word::kPeriod, period.count(), true);
}

void Probe::update_priority(int priority) {
    priority_ = priority;
    append_command(word::kPriority, static_cast<std::int32_t>(priority), true);
}

void Probe::set_threshold(std::chrono::nanoseconds threshold) {
    threshold_ = threshold;
    append_command(word::kThreshold, threshold.count(), true);
}

bool Probe::append(const std::uint32_t* record, std::size_t count, bool may_wait, std::size_t keep_free) {
    if (!endpoint_ || failed_ || sentinel_written_) {
        return false;
    }
    if (!room_for(count + keep_free, may_wait)) {
        return false;
    }
    std::memcpy(words_.get() + size_, record, count * sizeof(std::uint32_t));
    size_ += count;
    if (size_ >= write_at_) {
        // The hot path stores before it looks: room for its next word must stay.
        write_batch(batch_time_);
    }
    return true;
}

void Probe::write_batch(std::int64_t now) {
    batch_time_ = now;
    send_pending();
    if (full()) {
        compact();
    }
    // The next cycle start waits for room (blocking endpoint) or is left out.
    congested_ = congested_ || (!failed_ && full());
    schedule_next_batch();
}

bool Probe::send_pending() {
    const std::size_t end = size_ * sizeof(std::uint32_t);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words_.get());
    while (!failed_ && sent_ < end) {
        const long written = endpoint_->try_write(bytes + sent_, static_cast<long>(end - sent_));
        if (written > 0) {
            sent_ += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            fail();
        }
    }
    if (failed_) {
        return false;
    }
    size_ = 0;
    sent_ = 0;
    records_begin_ = 0;
    schedule_next_batch();
    return true;
}

bool Probe::send_all(std::optional<std::chrono::steady_clock::time_point> deadline) {
    constexpr std::chrono::milliseconds kSlice{100};
    while (endpoint_ && !failed_ && !send_pending()) {
        auto slice = kSlice;
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                return false;
            }
            slice = std::min(kSlice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        // Waits in slices, so that an endpoint can look at signals between them.
        if (const auto error = endpoint_->wait_writable(slice); error && error != std::errc::interrupted) {
            fail();
        }
    }
    return endpoint_ && !failed_;
}

void Probe::compact() {
    // Only once half the buffer has gone: finding the first record not wholly sent takes a
    // walk over the records, which this keeps to a fraction of a word per word sent.
    if (sent_ < capacity_ * sizeof(std::uint32_t) / 2 || sent_ < records_begin_ * sizeof(std::uint32_t)) {
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words_.get());
    std::size_t keep = records_begin_ * sizeof(std::uint32_t);
    while (keep < size_ * sizeof(std::uint32_t)) {
        const Record record = decode_record(bytes + keep, size_ * sizeof(std::uint32_t) - keep);
        if (record.size == 0 || keep + record.size > sent_) {
            break;
        }
        keep += record.size;
    }
    const std::size_t keep_word = keep / sizeof(std::uint32_t);
    std::memmove(words_.get(), words_.get() + keep_word, (size_ - keep_word) * sizeof(std::uint32_t));
    size_ -= keep_word;
    sent_ -= keep;
    records_begin_ = 0;
}

std::uint64_t Probe::unsent_ticks() const {
    if (!words_ || sent_ >= size_ * sizeof(std::uint32_t)) {
        return 0;
    }
    return ticks_ending_after(words_.get(), records_begin_, size_, sent_);
}

void Probe::fail() {
    // A byte stream with a gap cannot be read behind it: nothing more is written.
    dropped_ += unsent_ticks();
    failed_ = true;
    schedule_next_batch();
}

void Probe::flush() {
    if (!endpoint_ || failed_) {
        return;
    }
    if (endpoint_->is_blocking()) {
        send_all(std::nullopt);
    } else {
        send_pending();
    }
    schedule_next_batch();
}

void Probe::close() {
    if (!endpoint_) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCloseTimeout;
    if (!sentinel_written_ && !failed_) {
        if (room_for(1, false)) {
            words_[size_++] = word::kEndOfStream;
            sentinel_written_ = true;
            schedule_next_batch();
        }
    }
    if (!send_all(deadline) && !failed_) {
        dropped_ += unsent_ticks();
    }
    endpoint_.reset();
    size_ = 0;
    sent_ = 0;
    records_begin_ = 0;
    schedule_next_batch();
}

}  // namespace quorl
