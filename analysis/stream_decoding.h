#pragma once

// The decoding loop of the word stream, shared by the readers of the analysis: it turns the
// words of whatever source a reader uses into batches of absolute tick times and commands, and
// says where and why the stream stopped. Internal to the analysis library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <vector>

#include "analysis/series_kernels.h"
#include "analysis/tick_reader.h"
#include "core/tick_format.h"

namespace quorl::decoding {

// The bytes of the word stream at hand: [at, size) are unread, `position` is the file position
// of byte 0. Unread bytes always begin on a record boundary.
struct Window {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    std::int64_t position = 0;

    std::size_t available() const { return size - at; }
    const std::uint8_t* cursor() const { return data + at; }
    std::int64_t position_at() const { return position + static_cast<std::int64_t>(at); }
};

// What a refill brought: more bytes, the end of the data, or a failure.
struct Refill {
    bool more = false;
    std::error_code error;
};

// Why the data of a word stream ended with `unread` bytes of a record left over: a failed read,
// the end between two records (still being written, or its writer died), or the end inside one.
inline StreamEnd end_of_data(std::size_t unread, const std::error_code& error) {
    if (error) {
        return StreamEnd::ReadError;
    }
    return unread == 0 ? StreamEnd::NoSentinel : StreamEnd::CutRecord;
}

// Where the decoding loop puts its ticks and commands. `batch` gives room for at least one
// tick (its size in `room`), or null when the decoding is to stop; `ticks` hands over the first
// `count` ticks of the room last given; `command` follows the ticks before it (false: stop);
// `reached` is the file position the reads have come to.
//
// To the caller's sink, on the caller's thread.
class SinkOutput {
  public:
    SinkOutput(TickSink& sink, const std::function<void(std::int64_t)>& progress)
        : sink_(sink), progress_(progress), batch_(TickReader::kBatchTicks) {}

    std::int64_t* batch(std::size_t& room) {
        room = batch_.size();
        return batch_.data();
    }
    void ticks(std::size_t count) { sink_.ticks(batch_.data(), count); }
    bool command(RecordKind kind, std::int64_t value) {
        sink_.command(kind, value);
        return true;
    }
    void reached(std::int64_t position) {
        if (progress_) {
            progress_(position);
        }
    }

  private:
    TickSink& sink_;
    const std::function<void(std::int64_t)>& progress_;
    std::vector<std::int64_t> batch_;
};

// The decoding loop over whichever source the reader uses.
template <typename Source, typename Output>
StreamStop decode_stream(Source& source, std::int64_t stream_start, std::int64_t reference,
                         Output& out) {
    StreamStop stop;
    Window window;
    window.position = stream_start;
    std::size_t room = 0;
    std::int64_t* batch = out.batch(room);
    std::size_t batched = 0;
    // False when the output wants no more.
    auto flush = [&] {
        if (batched > 0) {
            out.ticks(batched);
            batched = 0;
            batch = out.batch(room);
        }
        return batch != nullptr;
    };
    // Reads on; false when the data ended, with the stop filled in.
    auto read_on = [&] {
        const Refill refill = source.refill(window);
        if (refill.more) {
            out.reached(window.position + static_cast<std::int64_t>(window.size));
            return true;
        }
        stop.position = window.position_at();
        stop.end = end_of_data(window.available(), refill.error);
        stop.error = refill.error;
        return false;
    };

    while (batch != nullptr) {
        if (window.available() < sizeof(std::uint32_t)) {
            if (!read_on()) {
                break;
            }
            continue;
        }

        // The common case: a run of sample words, turned into times in one tight loop.
        const std::size_t limit =
            std::min(window.available() / sizeof(std::uint32_t), room - batched);
        const std::size_t samples =
            kernels::decode_samples(window.cursor(), limit, reference, batch + batched);
        batched += samples;
        window.at += samples * sizeof(std::uint32_t);
        if (batched == room) {
            flush();
            continue;
        }
        if (samples == limit) {
            continue;  // no whole word more at hand
        }

        const Record record = decode_record(window.cursor(), window.available());
        if (record.kind == RecordKind::EndOfStream) {
            stop.end = StreamEnd::Sentinel;
            stop.position = window.position_at();
            break;
        }
        if (record.kind == RecordKind::Unknown) {
            stop.end = StreamEnd::UnknownCommand;
            stop.position = window.position_at();
            stop.word = record.word;
            break;
        }
        if (record.size == 0) {
            // The payload is not all at hand: read on, keeping the command word in front.
            if (!read_on()) {
                break;
            }
            continue;
        }
        window.at += record.size;
        if (record.kind == RecordKind::Reference) {
            reference = record.value;
            batch[batched++] = record.value;  // a reference command is a tick itself
            if (batched == room) {
                flush();
            }
        } else {
            if (!flush() || !out.command(record.kind, record.value)) {
                break;
            }
            batch = out.batch(room);  // the command may have moved the output on
        }
    }
    flush();
    stop.reference = reference;
    return stop;
}

}  // namespace quorl::decoding
