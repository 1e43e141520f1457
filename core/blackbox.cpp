// The recorder's blackbox mode: the client's stream is decoded into a rolling history of
// chunks, and a cycle whose start-to-start interval exceeds the threshold opens a capture that
// holds the history before it and the live stream until `post_duration` after the last overrun.
#include <algorithm>
#include <string>

#include "byte_order.h"
#include "file.h"
#include "log.h"
#include "parser.h"
#include "recorder_client.h"
#include "recorder_detail.h"
#include "tick_format.h"

namespace quorl {

using namespace recorder_detail;

namespace {

// `phase` is the client's phase at the tick, before it flips.
void count_tick(RingChunk& chunk, std::int64_t time, std::int32_t phase) {
    // The first tick fixes the chunk's time and phase: eviction compares `first_time` with its
    // bound, and a capture needs `first_phase` to find its first cycle start.
    if (chunk.count == 0) {
        chunk.first_time = time;
        chunk.first_phase = phase;
    }
    ++chunk.count;
}

void append_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t size) {
    out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

// Decodes the whole records in `buffer_` in stream order and returns true once the stream has
// ended, by its sentinel or an unknown command. Each pass fills a chunk of its own, so a cycle may
// be split between chunks, while `phase_` carries over.
bool Recorder::Client::parse_blackbox_data() {
    RingChunk chunk = new_chunk();
    bool ended = false;
    const auto& buffer = buffer_;
    std::size_t at = 0;
    while (!ended && buffer.size() - at >= sizeof(std::uint32_t)) {
        const std::uint8_t* bytes = buffer.data() + at;
        const Record record = decode_record(bytes, buffer.size() - at);
        if (record.size == 0) {
            break;  // a command whose payload has not fully arrived waits, whole, for the next pass
        }
        switch (record.kind) {
            case RecordKind::EndOfStream:
                ended = true;
                break;
            case RecordKind::Unknown:
                // Nothing behind it can be told apart, by the recorder or by any reader of a
                // file it would write: the stream ends here.
                log_message(
                    "[Recorder] Unknown command %08x from %s_%s, the rest of its stream is "
                    "dropped\n",
                    record.word, process_.c_str(), thread_.c_str());
                ended = true;
                break;
            case RecordKind::Threshold:
                threshold_ = std::chrono::nanoseconds{record.value};
                break;
            case RecordKind::Sample:
                // Sample words are offsets from the reference, while ticks are compared in time
                // since the client's start: start 1000, reference 5000 and value 30 give 4030.
                handle_tick(chunk, bytes, record,
                            wrapping_add(wrapping_sub(reference_.count(), start_time_.count()),
                                         record.value));
                break;
            case RecordKind::Reference:
                reference_ = std::chrono::nanoseconds{record.value};
                // `reference_` already holds the new value here, so the empty chunk that
                // close_chunk leaves behind starts with it.
                if (state_ == ClientState::blackbox_armed && chunk.count != 0) {
                    close_chunk(chunk);
                    evict_ring();
                }
                chunk.reference = reference_.count();
                handle_tick(chunk, bytes, record, wrapping_sub(record.value, start_time_.count()));
                break;
            case RecordKind::Period:
                period_ = std::chrono::nanoseconds{record.value};
                store_record(chunk, bytes, record);
                break;
            case RecordKind::Priority:
                priority_ = static_cast<std::int32_t>(record.value);
                store_record(chunk, bytes, record);
                break;
        }
        at += record.size;
    }
    // Erasing waits until the loop is over because `bytes` points into this buffer. An incomplete
    // record stays at the front, where the next pass finds it.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));

    if (state_ == ClientState::blackbox_armed && !chunk.bytes.empty()) {
        close_chunk(chunk);
        evict_ring();
    }
    if (state_ == ClientState::blackbox_capturing && sink_) {
        sink_->sync();
    }
    return ended;
}

// Ticks alternate between opening and closing a cycle. An opening tick only notes an overrun; the
// closing tick of that cycle acts on it, by starting a capture or extending the running one. With
// a threshold of 1 ms, starts at 10 ms and 12.5 ms set `trigger_pending_` with 2.5 ms, and the
// next tick triggers.
void Recorder::Client::handle_tick(RingChunk& chunk, const std::uint8_t* bytes,
                                   const Record& record, std::int64_t time) {
    const ClientState state_at_tick = state_;
    if (phase_ == Phase::opening) {
        // An opening tick: compare the interval since the previous opening tick.
        const std::int64_t interval = wrapping_sub(time, last_start_.count());
        // An interval equal to the threshold is no overrun, and a threshold of zero or less turns
        // detection off.
        if (has_last_start_ && threshold_.count() > 0 && interval > threshold_.count()) {
            trigger_pending_ = true;
            trigger_value_ = std::chrono::nanoseconds{interval};
        }
        previous_start_ = has_last_start_ ? last_start_ : std::chrono::nanoseconds{time};
        last_start_ = std::chrono::nanoseconds{time};
        has_last_start_ = true;
        count_tick(chunk, time, 0);
        store_record(chunk, bytes, record);
        phase_ = Phase::closing;
        return;
    }
    if (!trigger_pending_) {
        count_tick(chunk, time, 1);
        phase_ = Phase::opening;
        store_record(chunk, bytes, record);
        // The end is tested on a closing tick, after that tick was written, so the file ends with
        // a whole cycle.
        if (state_ == ClientState::blackbox_capturing && time >= record_end_.count()) {
            stop_recording();  // it syncs behind the sentinel
            keep_last_cycle(time);
            // During the capture this chunk counted ticks without storing their bytes; carried
            // into the history, that count would be wrong.
            chunk = new_chunk();
        }
        return;
    }
    // The closing tick of an overrunning cycle: the capture holds that whole cycle.
    trigger_pending_ = false;
    phase_ = Phase::opening;
    if (state_at_tick == ClientState::blackbox_armed) {
        append_bytes(chunk.bytes, bytes, record.size);
        count_tick(chunk, time, 1);
        // The overrunning cycle must be in the history before trigger_recording copies the history
        // to the file.
        close_chunk(chunk);
        if (recorder_->paused()) {
            log_message(
                "[Recorder] Blackbox trigger %ldns @ %llds not captured: recording is paused "
                "(%s_%s)\n",
                static_cast<long>(trigger_value_.count()),
                static_cast<long long>(time / 1'000'000'000), process_.c_str(), thread_.c_str());
        } else {
            trigger_recording(std::chrono::nanoseconds{time});
        }
        chunk = new_chunk();
    } else {
        // Another overrun during a capture only extends it.
        record_end_ =
            std::chrono::nanoseconds{wrapping_add(time, recorder_->post_duration().count())};
        count_tick(chunk, time, 1);
        store_record(chunk, bytes, record);
    }
}

void Recorder::Client::store_record(RingChunk& chunk, const std::uint8_t* bytes,
                                    const Record& record) {
    if (state_ == ClientState::blackbox_armed) {
        append_bytes(chunk.bytes, bytes, record.size);
    } else if (state_ == ClientState::blackbox_capturing) {
        write_to_capture(bytes, record);
    }
}

// The capture's reference can differ from the stream's, since the file starts with a reference of
// its own. Sample words are then encoded anew until the next reference command makes the two
// equal. With stream reference 1000 and capture reference 1500, the word 700 means 1700; copied
// unchanged, it would read as 2200. An empty capture reference also counts as different.
void Recorder::Client::write_to_capture(const std::uint8_t* bytes, const Record& record) {
    if (!sink_) {
        return;
    }
    if (record.kind == RecordKind::Reference) {
        capture_reference_ = record.value;
    } else if (record.kind == RecordKind::Sample && capture_reference_ != reference_.count()) {
        std::vector<std::uint8_t> encoded;
        append_tick(encoded, capture_reference_, wrapping_add(reference_.count(), record.value));
        sink_->write(encoded.data(), static_cast<long>(encoded.size()));
        return;
    }
    sink_->write(bytes, static_cast<long>(record.size));
}

RingChunk Recorder::Client::new_chunk() const {
    RingChunk chunk;
    chunk.reference = reference_.count();
    return chunk;
}

// The chunk is given away by the move, so an empty one with the current reference replaces it for
// the caller to fill.
void Recorder::Client::close_chunk(RingChunk& chunk) {
    history_.add(std::move(chunk), recorder_->ring_byte_limit());
    chunk = new_chunk();
}

// With `previous_start_` at 10 s and 2 s of `pre_duration`, the bound is 8 s.
void Recorder::Client::evict_ring() {
    // The history reaches back `pre_duration` from the start of the cycle before the latest
    // one, which is where an overrun detected at the latest start is measured from.
    history_.evict(wrapping_sub(previous_start_.count(), recorder_->pre_duration().count()),
                   recorder_->ring_byte_limit());
}

// Seeds the history, which the trigger emptied, with the cycle that just ended, so that an overrun
// at the very next start still has the start it is measured from. Ticks are encoded from absolute
// times while `first_time` stays relative: client start 1000, last start 50 and end 80 give 1050
// and 1080, with `first_time` 50.
void Recorder::Client::keep_last_cycle(std::int64_t end_time) {
    RingChunk chunk;
    std::optional<std::int64_t> reference;
    const std::int64_t start = wrapping_add(start_time_.count(), last_start_.count());
    append_tick(chunk.bytes, reference, start);
    append_tick(chunk.bytes, reference, wrapping_add(start_time_.count(), end_time));
    chunk.reference = start;
    chunk.count = 2;
    chunk.first_time = last_start_.count();
    chunk.first_phase = 0;
    close_chunk(chunk);
}

// The file is filled in reading order: header, period and priority, history, and after that the
// live records from write_to_capture.
void Recorder::Client::trigger_recording(std::chrono::nanoseconds time) {
    const std::int64_t seconds = time.count() / 1'000'000'000;
    const std::string seconds_text = std::to_string(seconds);
    std::string path = file_stem() + "_" + seconds_text + "s.tick";
    sink_ = open_output(path, &path);
    log_message("[Recorder] Blackbox trigger %ldns @ %lds! Writing %s\n",
                static_cast<long>(trigger_value_.count()), static_cast<long>(seconds),
                path.c_str());
    AbstractIO& sink = *sink_;

    TickTag tag{};
    if (header_.size() >= header::kTag + tag.size()) {
        std::copy_n(header_.begin() + header::kTag, tag.size(), tag.begin());
    }
    const auto capture_header =
        build_tick_header(tag, start_time_, process_, thread_ + "@" + seconds_text + "s");
    sink.write(capture_header.data(), static_cast<long>(capture_header.size()));
    // The history leaves out commands ahead of its first cycle start, so the values in force are
    // written here.
    write_period_and_priority(sink, period_, priority_);
    std::vector<std::uint8_t> history;
    history_.append_from_first_cycle_start(history, capture_reference_);
    if (!history.empty()) {
        sink.write(history.data(), static_cast<long>(history.size()));
    }

    history_.clear();
    state_ = ClientState::blackbox_capturing;
    record_end_ =
        std::chrono::nanoseconds{wrapping_add(time.count(), recorder_->post_duration().count())};
}

void Recorder::Client::stop_recording() {
    log_message("[Recorder] Blackbox recording complete (%s_%s)\n", process_.c_str(),
                thread_.c_str());
    if (sink_) {
        const std::uint32_t sentinel = word::kEndOfStream;
        sink_->write(&sentinel, sizeof sentinel);
        sink_->sync();
        sink_.reset();
    }
    // The next capture must not encode its samples against the reference of this finished file.
    capture_reference_.reset();
    state_ = ClientState::blackbox_armed;
}

}  // namespace quorl
