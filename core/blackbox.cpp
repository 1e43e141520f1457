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

bool opens_with_reference(const Recorder::RingChunk& chunk) {
    return chunk.bytes.size() >= 4 && load<std::uint32_t>(chunk.bytes.data()) == word::kReference;
}

// Bytes of a command record that starts with `word`, as the ring stores them.
std::size_t command_size(std::uint32_t word) {
    return (word & 0x8) || (word & 0x4) || (word & 0x1) ? 12 : (word & 0x2) ? 8 : 4;
}

// Where the records behind a chunk's first tick begin, and in `reference` the base of the
// sample words there. The ring holds whole records only.
std::size_t past_first_tick(const Recorder::RingChunk& chunk, std::int64_t& reference) {
    reference = chunk.reference;
    std::size_t at = 0;
    while (chunk.bytes.size() - at >= 4) {
        const auto word = load<std::uint32_t>(chunk.bytes.data() + at);
        if ((word & word::kCommandBit) == 0) {
            return at + 4;
        }
        const std::size_t size = command_size(word);
        if (word & 0x4) {
            reference = load<std::int64_t>(chunk.bytes.data() + at + 4);
            return at + size;
        }
        at += size;
    }
    return chunk.bytes.size();
}

}  // namespace

bool Recorder::parse_blackbox_data(Client& client) {
    RingChunk chunk = new_chunk(client.reference);
    bool ended = false;
    const auto& buffer = client.buffer;
    std::size_t at = 0;
    while (buffer.size() - at >= 4) {
        const std::uint8_t* record = buffer.data() + at;
        const std::size_t left = buffer.size() - at;
        const auto word = load<std::uint32_t>(record);
        if (word == word::kEndOfStream) {
            ended = true;
            at += 4;
            break;
        }
        if ((word & word::kCommandBit) == 0) {
            const std::int64_t time =
                wrapping_add(wrapping_sub(client.reference.count(), client.start_time.count()), word);
            handle_tick(client, chunk, record, 4, time);
            at += 4;
            continue;
        }
        // A command whose payload has not fully arrived waits, whole, for the next pass.
        const std::size_t size = command_size(word);
        if (left < size) {
            break;
        }
        if (word & 0x8) {
            client.threshold = std::chrono::nanoseconds{load<std::int64_t>(record + 4)};
        } else if (word & 0x4) {
            client.reference = std::chrono::nanoseconds{load<std::int64_t>(record + 4)};
            if (client.state == blackbox_armed && chunk.count != 0) {
                close_chunk(client, chunk);
                evict_ring(client);
                chunk = new_chunk(client.reference);
            }
            chunk.reference = client.reference.count();
            handle_tick(client, chunk, record, size,
                        wrapping_sub(client.reference.count(), client.start_time.count()));
        } else {
            if (word & 0x1) {
                client.period = std::chrono::nanoseconds{load<std::int64_t>(record + 4)};
            } else if (word & 0x2) {
                client.priority = load<std::int32_t>(record + 4);
            }
            store_record(client, chunk, record, size);
        }
        at += size;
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

void Recorder::handle_tick(Client& client, RingChunk& chunk, const std::uint8_t* record,
                           std::size_t size, std::int64_t time) {
    const std::int32_t state_at_tick = client.state;
    if (client.phase == 0) {
        // An opening tick: compare the interval since the previous opening tick.
        const std::int64_t interval = wrapping_sub(time, client.last_start.count());
        if (client.has_last_start && client.threshold.count() > 0 && interval > client.threshold.count()) {
            client.trigger_pending = true;
            client.trigger_value = std::chrono::nanoseconds{interval};
        }
        client.last_start = std::chrono::nanoseconds{time};
        client.has_last_start = true;
        count_tick(chunk, time, 0);
        store_record(client, chunk, record, size);
        client.phase = 1;
        return;
    }
    if (!client.trigger_pending) {
        count_tick(chunk, time, 1);
        client.phase = 0;
        store_record(client, chunk, record, size);
        if (client.state == blackbox_capturing && time >= client.record_end.count()) {
            stop_recording(client);  // it syncs behind the sentinel
            chunk = new_chunk(client.reference);
        }
        return;
    }
    // The closing tick of an overrunning cycle: the capture holds that whole cycle.
    client.trigger_pending = false;
    client.phase = 0;
    if (state_at_tick == blackbox_armed) {
        chunk.bytes.insert(chunk.bytes.end(), record, record + size);
        count_tick(chunk, time, 1);
        close_chunk(client, chunk);
        trigger_recording(client, std::chrono::nanoseconds{time});
        chunk = new_chunk(client.reference);
    } else {
        // Another overrun during a capture only extends it.
        client.record_end = std::chrono::nanoseconds{wrapping_add(time, post_duration_.count())};
        count_tick(chunk, time, 1);
        store_record(client, chunk, record, size);
    }
}

void Recorder::store_record(Client& client, RingChunk& chunk, const std::uint8_t* record,
                            std::size_t size) {
    if (client.state == blackbox_armed) {
        chunk.bytes.insert(chunk.bytes.end(), record, record + size);
    } else if (client.state == blackbox_capturing && client.sink) {
        client.sink->write(record, static_cast<long>(size));
    }
}

void Recorder::close_chunk(Client& client, RingChunk& chunk) {
    client.ring_count += static_cast<std::int32_t>(chunk.count);
    client.ring_bytes += chunk.bytes.size();
    client.ring.push_back(std::move(chunk));
    chunk = new_chunk(client.reference);
}

void Recorder::evict_ring(Client& client) {
    auto& ring = client.ring;
    const std::int64_t bound = wrapping_sub(client.last_start.count(), pre_duration_.count());
    // Whole chunks go from the front, whatever the phase they start in: a capture finds its
    // first cycle start by the chunks' `first_phase`. A chunk without ticks holds only period
    // and priority commands, which a capture takes from the client anyway. Past the byte limit
    // the newest chunk stays, so that the history is never cut below one pass of data.
    while (!ring.empty()) {
        const RingChunk& front = ring.front();
        const bool old = front.count == 0 || front.first_time < bound;
        const bool too_large = client.ring_bytes > ring_byte_limit_ && ring.size() > 1;
        if (!old && !too_large) {
            break;
        }
        client.ring_count -= static_cast<std::int32_t>(front.count);
        client.ring_bytes -= front.bytes.size();
        ring.pop_front();
    }
}

void Recorder::trigger_recording(Client& client, std::chrono::nanoseconds time) {
    const std::int64_t seconds = time.count() / 1'000'000'000;
    const std::string seconds_text = std::to_string(seconds);
    std::string path = recording_file_stem(*this, client) + "_" + seconds_text + "s.tick";
    client.sink = open_output(path, &path);
    say("[Recorder] Blackbox trigger %ldns @ %lds! Writing %s\n",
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

    // The history must begin with a cycle's opening tick, or every start and end in the capture
    // would be exchanged, and with a reference, so that its sample words have a base. Chunks
    // end at every pass, anywhere in a cycle: where the oldest one begins with a cycle's end
    // (whose start is gone), that one tick is left out. A substitute reference gives the first
    // sample words their base; it adds two ticks at one instant and so keeps the alternation
    // behind it. Chunks without ticks in front hold only commands the header has already.
    const auto first = std::find_if(client.ring.begin(), client.ring.end(),
                                    [](const RingChunk& chunk) { return chunk.count > 0; });
    // Without ticks in the ring the substitute still gives the live stream its base.
    std::int64_t reference = first == client.ring.end() ? client.reference.count() : first->reference;
    std::size_t skip = 0;  // bytes of the first chunk left out
    if (first != client.ring.end() && first->first_phase != 0) {
        skip = past_first_tick(*first, reference);
    }
    if (first == client.ring.end() || skip != 0 || !opens_with_reference(*first)) {
        write_command(sink, word::kReference, &reference, sizeof reference);
        const std::uint32_t zero_sample = 0;
        sink.write(&zero_sample, sizeof zero_sample);
    }
    for (auto chunk = first; chunk != client.ring.end(); ++chunk, skip = 0) {
        if (chunk->bytes.size() > skip) {
            sink.write(chunk->bytes.data() + skip, static_cast<long>(chunk->bytes.size() - skip));
        }
    }

    client.ring.clear();
    client.ring_count = 0;
    client.ring_bytes = 0;
    client.state = blackbox_capturing;
    client.record_end = std::chrono::nanoseconds{wrapping_add(time.count(), post_duration_.count())};
}

void Recorder::stop_recording(Client& client) {
    say("[Recorder] Blackbox recording complete (%s_%s)\n", client.process.c_str(),
        client.thread.c_str());
    if (client.sink) {
        const std::uint32_t sentinel = word::kEndOfStream;
        client.sink->write(&sentinel, sizeof sentinel);
        client.sink->sync();
        client.sink.reset();
    }
    client.state = blackbox_armed;
}

}  // namespace quorl
