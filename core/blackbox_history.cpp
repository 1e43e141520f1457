#include "blackbox_history.h"

#include <utility>

#include "byte_order.h"
#include "tick_format.h"

namespace quorl {

void BlackboxHistory::add(RingChunk&& chunk, std::size_t byte_limit) {
    if (chunk.count == 0 && !chunks_.empty()) {
        // Commands alone carry no time: they join the chunk before them, so that a peer
        // sending nothing else cannot pile up chunks that eviction must walk past. Past the
        // history's limit they are left out: a capture takes the period and priority in
        // force from the client anyway.
        RingChunk& back = chunks_.back();
        if (bytes_ + chunk.bytes.size() <= byte_limit) {
            bytes_ -= back.cost();
            back.bytes.insert(back.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
            bytes_ += back.cost();
        }
        return;
    }
    ticks_ += static_cast<std::int32_t>(chunk.count);
    bytes_ += chunk.cost();
    chunks_.push_back(std::move(chunk));
}

void BlackboxHistory::evict(std::int64_t bound, std::size_t byte_limit) {
    // A chunk goes only when all of it is older than the bound: the next chunk begins at or
    // before it. A chunk without ticks (only ever at the front: later commands join the chunk
    // before them) holds only period and priority commands, which a capture takes from the
    // client anyway. Past the byte limit the newest chunk stays, so that the history is never
    // cut below one pass.
    while (!chunks_.empty()) {
        const RingChunk& front = chunks_.front();
        const bool too_large = bytes_ > byte_limit && chunks_.size() > 1;
        if (!too_large && front.count != 0 &&
            (chunks_.size() < 2 || chunks_[1].first_time > bound)) {
            break;
        }
        ticks_ -= static_cast<std::int32_t>(front.count);
        bytes_ -= front.cost();
        chunks_.pop_front();
    }
}

void BlackboxHistory::clear() {
    chunks_.clear();
    ticks_ = 0;
    bytes_ = 0;
}

void BlackboxHistory::append_from_first_cycle_start(std::vector<std::uint8_t>& history,
                                                    std::optional<std::int64_t>& reader) const {
    // A capture holds only cycles the task ran: it begins with the first cycle start, written
    // as a reference command at that tick's own time. The sample words behind it are encoded
    // against the stream's reference of their chunk; they are written anew against the
    // capture's reference until the two agree again at the stream's next reference.
    reader.reset();  // the capture's reference; none before its first tick
    bool started = false;
    std::int32_t phase = 0;
    bool phase_known = false;
    for (const auto& chunk : chunks_) {
        if (chunk.count != 0 && !phase_known) {
            phase = chunk.first_phase;
            phase_known = true;
        }
        std::int64_t stream_reference = chunk.reference;
        for (std::size_t at = 0; at < chunk.bytes.size();) {
            const std::uint8_t* bytes = chunk.bytes.data() + at;
            const Record record = decode_record(bytes, chunk.bytes.size() - at);
            if (record.size == 0) {
                break;  // the history holds whole records only
            }
            at += record.size;
            if (!is_tick(record.kind)) {
                if (started) {
                    // Commands behind the first tick.
                    history.insert(history.end(), bytes, bytes + record.size);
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
                history.insert(history.end(), bytes, bytes + record.size);
            } else if (record.kind == RecordKind::Reference && started) {
                history.insert(history.end(), bytes, bytes + record.size);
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
}

}  // namespace quorl
