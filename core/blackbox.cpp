// The recorder's blackbox mode: the client's stream is decoded into a rolling history of
// chunks, and a cycle whose start-to-start interval exceeds the threshold opens a capture that
// holds the history before it and the live stream until `post_duration` after the last overrun.
#include <algorithm>
#include <string>

#include "byte_order.h"
#include "file.h"
#include "parser.h"
#include "recorder.h"
#include "recorder_detail.h"
#include "tick_format.h"
#include "log.h"

namespace quorl {

using namespace recorder_detail;

namespace {

Recorder::RingChunk new_chunk(std::chrono::nanoseconds reference) {
    Recorder::RingChunk chunk;
    chunk.reference = reference.count();
    return chunk;
}

// `phase` is the client's phase at the tick, before it flips.
void count_tick(Recorder::RingChunk& chunk, std::int64_t time, std::int32_t phase) {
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

bool Recorder::parse_blackbox_data(Client& client) {
    RingChunk chunk = new_chunk(client.reference);
    bool ended = false;
    const auto& buffer = client.buffer;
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
                log_message("[Recorder] Unknown command %08x from %s_%s, the rest of its stream is dropped\n",
                    record.word, client.process.c_str(), client.thread.c_str());
                ended = true;
                break;
            case RecordKind::Threshold:
                client.threshold = std::chrono::nanoseconds{record.value};
                break;
            case RecordKind::Sample:
                handle_tick(client, chunk, bytes, record,
                            wrapping_add(wrapping_sub(client.reference.count(), client.start_time.count()),
                                         record.value));
                break;
            case RecordKind::Reference:
                client.reference = std::chrono::nanoseconds{record.value};
                if (client.state == blackbox_armed && chunk.count != 0) {
                    close_chunk(client, chunk);
                    evict_ring(client);
                }
                chunk.reference = client.reference.count();
                handle_tick(client, chunk, bytes, record, wrapping_sub(record.value, client.start_time.count()));
                break;
            case RecordKind::Period:
                client.period = std::chrono::nanoseconds{record.value};
                store_record(client, chunk, bytes, record);
                break;
            case RecordKind::Priority:
                client.priority = static_cast<std::int32_t>(record.value);
                store_record(client, chunk, bytes, record);
                break;
        }
        at += record.size;
    }
    client.buffer.erase(client.buffer.begin(), client.buffer.begin() + static_cast<std::ptrdiff_t>(at));

    if (client.state == blackbox_armed && !chunk.bytes.empty()) {
        close_chunk(client, chunk);
        evict_ring(client);
    }
    if (client.state == blackbox_capturing && client.sink) {
        client.sink->sync();
    }
    return ended;
}

void Recorder::handle_tick(Client& client, RingChunk& chunk, const std::uint8_t* bytes, const Record& record,
                           std::int64_t time) {
    const std::int32_t state_at_tick = client.state;
    if (client.phase == 0) {
        // An opening tick: compare the interval since the previous opening tick.
        const std::int64_t interval = wrapping_sub(time, client.last_start.count());
        if (client.has_last_start && client.threshold.count() > 0 && interval > client.threshold.count()) {
            client.trigger_pending = true;
            client.trigger_value = std::chrono::nanoseconds{interval};
        }
        client.previous_start = client.has_last_start ? client.last_start : std::chrono::nanoseconds{time};
        client.last_start = std::chrono::nanoseconds{time};
        client.has_last_start = true;
        count_tick(chunk, time, 0);
        store_record(client, chunk, bytes, record);
        client.phase = 1;
        return;
    }
    if (!client.trigger_pending) {
        count_tick(chunk, time, 1);
        client.phase = 0;
        store_record(client, chunk, bytes, record);
        if (client.state == blackbox_capturing && time >= client.record_end.count()) {
            stop_recording(client);  // it syncs behind the sentinel
            keep_last_cycle(client, time);
            chunk = new_chunk(client.reference);
        }
        return;
    }
    // The closing tick of an overrunning cycle: the capture holds that whole cycle.
    client.trigger_pending = false;
    client.phase = 0;
    if (state_at_tick == blackbox_armed) {
        append_bytes(chunk.bytes, bytes, record.size);
        count_tick(chunk, time, 1);
        close_chunk(client, chunk);
        if (paused_) {
            log_message("[Recorder] Blackbox trigger %ldns @ %llds not captured: recording is paused "
                "(%s_%s)\n",
                static_cast<long>(client.trigger_value.count()),
                static_cast<long long>(time / 1'000'000'000), client.process.c_str(),
                client.thread.c_str());
        } else {
            trigger_recording(client, std::chrono::nanoseconds{time});
        }
        chunk = new_chunk(client.reference);
    } else {
        // Another overrun during a capture only extends it.
        client.record_end = std::chrono::nanoseconds{wrapping_add(time, post_duration_.count())};
        count_tick(chunk, time, 1);
        store_record(client, chunk, bytes, record);
    }
}

void Recorder::store_record(Client& client, RingChunk& chunk, const std::uint8_t* bytes, const Record& record) {
    if (client.state == blackbox_armed) {
        append_bytes(chunk.bytes, bytes, record.size);
    } else if (client.state == blackbox_capturing) {
        write_to_capture(client, bytes, record);
    }
}

void Recorder::write_to_capture(Client& client, const std::uint8_t* bytes, const Record& record) {
    if (!client.sink) {
        return;
    }
    if (record.kind == RecordKind::Reference) {
        client.capture_reference = record.value;
    } else if (record.kind == RecordKind::Sample && client.capture_reference != client.reference.count()) {
        std::vector<std::uint8_t> encoded;
        append_tick(encoded, client.capture_reference, wrapping_add(client.reference.count(), record.value));
        client.sink->write(encoded.data(), static_cast<long>(encoded.size()));
        return;
    }
    client.sink->write(bytes, static_cast<long>(record.size));
}

void Recorder::close_chunk(Client& client, RingChunk& chunk) {
    if (chunk.count == 0 && !client.ring.empty()) {
        // Commands alone carry no time: they join the chunk before them, so that a peer
        // sending nothing else cannot pile up chunks that eviction must walk past. Past the
        // history's limit they are left out: a capture takes the period and priority in
        // force from the client anyway.
        RingChunk& back = client.ring.back();
        if (client.ring_bytes + chunk.bytes.size() <= ring_byte_limit_) {
            client.ring_bytes -= back.cost();
            back.bytes.insert(back.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
            client.ring_bytes += back.cost();
        }
    } else {
        client.ring_count += static_cast<std::int32_t>(chunk.count);
        client.ring_bytes += chunk.cost();
        client.ring.push_back(std::move(chunk));
    }
    chunk = new_chunk(client.reference);
}

void Recorder::evict_ring(Client& client) {
    auto& ring = client.ring;
    // The history reaches back `pre_duration` from the start of the cycle before the latest
    // one, which is where an overrun detected at the latest start is measured from. A chunk
    // goes only when all of it is older: the next chunk begins at or before the bound. A chunk
    // without ticks (only ever at the front: later commands join the chunk before them) holds
    // only period and priority commands, which a capture takes from the client anyway. Past
    // the byte limit the newest chunk stays, so that the history is never cut below one pass.
    const std::int64_t bound = wrapping_sub(client.previous_start.count(), pre_duration_.count());
    while (!ring.empty()) {
        const RingChunk& front = ring.front();
        const bool too_large = client.ring_bytes > ring_byte_limit_ && ring.size() > 1;
        if (!too_large && front.count != 0 && (ring.size() < 2 || ring[1].first_time > bound)) {
            break;
        }
        client.ring_count -= static_cast<std::int32_t>(front.count);
        client.ring_bytes -= front.cost();
        ring.pop_front();
    }
}

void Recorder::write_history(Client& client) {
    // A capture holds only cycles the task ran: it begins with the ring's first cycle start,
    // written as a reference command at that tick's own time. The sample words behind it are
    // encoded against the stream's reference of their chunk; they are written anew against
    // the capture's reference until the two agree again at the stream's next reference.
    std::vector<std::uint8_t> history;
    std::optional<std::int64_t> reader;  // the capture's reference; none before its first tick
    bool started = false;
    std::int32_t phase = 0;
    bool phase_known = false;
    for (const auto& chunk : client.ring) {
        if (chunk.count != 0 && !phase_known) {
            phase = chunk.first_phase;
            phase_known = true;
        }
        std::int64_t stream_reference = chunk.reference;
        for (std::size_t at = 0; at < chunk.bytes.size();) {
            const std::uint8_t* bytes = chunk.bytes.data() + at;
            const Record record = decode_record(bytes, chunk.bytes.size() - at);
            if (record.size == 0) {
                break;  // the ring holds whole records only
            }
            at += record.size;
            if (!is_tick(record.kind)) {
                if (started) {
                    append_bytes(history, bytes, record.size);  // commands behind the first tick
                }
                continue;
            }
            const std::int64_t time = record.kind == RecordKind::Reference
                                          ? (stream_reference = record.value)
                                          : wrapping_add(stream_reference, record.value);
            const std::int32_t tick_phase = phase;
            phase ^= 1;
            if (!started && tick_phase != 0) {
                continue;  // the end of a cycle whose start is gone
            }
            if (record.kind == RecordKind::Sample && started && reader == stream_reference) {
                append_bytes(history, bytes, record.size);
            } else if (record.kind == RecordKind::Reference && started) {
                append_bytes(history, bytes, record.size);
                reader = record.value;
            } else {
                if (!started) {
                    reader.reset();  // the first tick is a reference command
                }
                append_tick(history, reader, time);
            }
            started = true;
        }
    }
    if (!history.empty()) {
        client.sink->write(history.data(), static_cast<long>(history.size()));
    }
    client.capture_reference = reader;
}

void Recorder::keep_last_cycle(Client& client, std::int64_t end_time) {
    RingChunk chunk;
    std::optional<std::int64_t> reference;
    const std::int64_t start = wrapping_add(client.start_time.count(), client.last_start.count());
    append_tick(chunk.bytes, reference, start);
    append_tick(chunk.bytes, reference, wrapping_add(client.start_time.count(), end_time));
    chunk.reference = start;
    chunk.count = 2;
    chunk.first_time = client.last_start.count();
    chunk.first_phase = 0;
    close_chunk(client, chunk);
}

void Recorder::trigger_recording(Client& client, std::chrono::nanoseconds time) {
    const std::int64_t seconds = time.count() / 1'000'000'000;
    const std::string seconds_text = std::to_string(seconds);
    std::string path = recording_file_stem(*this, client) + "_" + seconds_text + "s.tick";
    client.sink = open_output(path, &path);
    log_message("[Recorder] Blackbox trigger %ldns @ %lds! Writing %s\n",
        static_cast<long>(client.trigger_value.count()), static_cast<long>(seconds), path.c_str());
    AbstractIO& sink = *client.sink;

    TickTag tag{};
    if (client.header.size() >= header::kTag + tag.size()) {
        std::copy_n(client.header.begin() + header::kTag, tag.size(), tag.begin());
    }
    const auto header = build_tick_header(tag, client.start_time, client.process,
                                          client.thread + "@" + seconds_text + "s");
    sink.write(header.data(), static_cast<long>(header.size()));
    write_period_and_priority(sink, client);
    write_history(client);

    client.ring.clear();
    client.ring_count = 0;
    client.ring_bytes = 0;
    client.state = blackbox_capturing;
    client.record_end = std::chrono::nanoseconds{wrapping_add(time.count(), post_duration_.count())};
}

void Recorder::stop_recording(Client& client) {
    log_message("[Recorder] Blackbox recording complete (%s_%s)\n", client.process.c_str(),
        client.thread.c_str());
    if (client.sink) {
        const std::uint32_t sentinel = word::kEndOfStream;
        client.sink->write(&sentinel, sizeof sentinel);
        client.sink->sync();
        client.sink.reset();
    }
    client.capture_reference.reset();
    client.state = blackbox_armed;
}

}  // namespace quorl
