/*
 * Steps over each run of sample words at once and decodes just the few ticks that the state needs,
 * while the commands between runs update that same state. Bytes of an incomplete record are not
 * consumed, so the caller has to put them in front of the next block. Once the data ends, finish
 * turns what is left into the reason for the stop.
 */
#include "analysis/stream_scanner.h"

#include <cstring>

#include "analysis/series_kernels.h"
#include "analysis/stream_decoding.h"

namespace quorl {

namespace {

// Copied bytewise because a block that begins with a carried tail need not be aligned for 32-bit
// reads.
std::uint32_t word_at(const std::uint8_t* words, std::size_t index) {
    std::uint32_t word;
    std::memcpy(&word, words + index * sizeof word, sizeof word);
    return word;
}

}  // namespace

StreamScanner::StreamScanner(std::int64_t position, std::int64_t reference) : position_(position) {
    state_.reference = reference;
}

std::size_t StreamScanner::scan(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (!stopped_ && size - at >= sizeof(std::uint32_t)) {
        const std::size_t words = (size - at) / sizeof(std::uint32_t);
        const std::size_t samples = kernels::count_samples(data + at, words);
        if (samples > 0) {
            take_samples(data + at, samples);
            at += samples * sizeof(std::uint32_t);
        }
        // At most three bytes remain here, too few for a command word.
        if (samples == words) {
            break;
        }
        const Record record = decode_record(data + at, size - at);
        if (record.kind == RecordKind::EndOfStream || record.kind == RecordKind::Unknown) {
            stopped_ = true;
            stop_.end = record.kind == RecordKind::EndOfStream ? StreamEnd::Sentinel
                                                               : StreamEnd::UnknownCommand;
            // position_ still belongs to the first byte of data and moves on only after the loop,
            // so the stop points at the stopping word itself.
            stop_.position = position_ + static_cast<std::int64_t>(at);
            stop_.word = record.kind == RecordKind::Unknown ? record.word : 0;
            stop_.reference = state_.reference;
            break;
        }
        if (record.size == 0) {
            break;  // its payload begins the next block
        }
        at += record.size;
        switch (record.kind) {
            case RecordKind::Reference:
                state_.reference = record.value;
                take_tick(record.value);  // a reference command is a tick itself
                break;
            case RecordKind::Period:
                state_.period = record.value;
                break;
            case RecordKind::Priority:
                state_.priority = static_cast<std::int32_t>(record.value);
                break;
            case RecordKind::Threshold:
                state_.threshold = record.value;
                break;
            default:
                break;
        }
    }
    position_ += static_cast<std::int64_t>(at);
    return at;
}

StreamStop StreamScanner::finish(std::size_t tail, std::error_code error) {
    if (stopped_) {
        return stop_;
    }
    StreamStop stop;
    stop.position = position_;
    stop.end = decoding::end_of_data(tail, error);
    stop.error = error;
    stop.reference = state_.reference;
    return stop;
}

// Needs count of at least 1, since count - 1 would wrap. The reference cannot change within a run,
// so any tick follows from its own word alone.
void StreamScanner::take_samples(const std::uint8_t* words, std::size_t count) {
    const auto base = static_cast<std::uint64_t>(state_.reference);
    auto time_of = [&](std::size_t index) {
        // Added as unsigned, so that a sum past the signed range wraps instead of being undefined.
        return static_cast<std::int64_t>(base + word_at(words, index));
    };
    if (state_.ticks == 0) {
        state_.first_tick = time_of(0);
    }
    state_.last_tick = time_of(count - 1);
    // Ticks at even positions in the stream start cycles.
    const std::uint64_t last = state_.ticks + count - 1;
    // With 4 ticks so far and count 2, last is 5, an end, so the start is the word before it. With
    // 3 so far and count 1, last is 3 and its start came in an earlier run, so last_start stays.
    if (last % 2 == 0) {
        state_.last_start = state_.last_tick;
    } else if (count >= 2) {
        state_.last_start = time_of(count - 2);
    }
    state_.ticks += count;
}

void StreamScanner::take_tick(std::int64_t time) {
    if (state_.ticks == 0) {
        state_.first_tick = time;
    }
    state_.last_tick = time;
    // Tested before the increment, while ticks is still this tick's own position.
    if (state_.ticks % 2 == 0) {
        state_.last_start = time;
    }
    ++state_.ticks;
}

}  // namespace quorl
