#pragma once

// The recorder's blackbox history; used only by the recorder's own source files.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorl {

// A piece of blackbox history: stream records exactly as received.
struct RingChunk {
    std::int64_t first_time = 0;  // first tick, ns since the client's start; 0 when none
    std::int64_t reference = 0;   // absolute reference in force at the chunk's first tick
    std::uint32_t count = 0;      // ticks in the chunk
    std::vector<std::uint8_t> bytes;
    // Phase of the first tick (0: it opens a cycle); valid when count > 0. A capture must
    // begin with an opening tick, and chunk boundaries fall anywhere in a cycle.
    std::int32_t first_phase = 0;

    // Memory the chunk holds, which the history's limit counts: a peer can make many
    // small chunks.
    std::size_t cost() const { return sizeof(RingChunk) + bytes.capacity(); }
};

// The rolling history of one blackbox client, oldest chunk first. It alone changes its chunks,
// so its tick count and byte cost are always the sums over them.
class BlackboxHistory {
  public:
    // Appends a closed chunk. A chunk without ticks joins the one before it, within
    // `byte_limit`, so that commands alone never pile up as chunks.
    void add(RingChunk&& chunk, std::size_t byte_limit);
    // Drops the oldest chunks that lie wholly before `bound` (ns since the client's start),
    // and, past `byte_limit`, every chunk but the newest.
    void evict(std::int64_t bound, std::size_t byte_limit);
    void clear();

    // The history from its first cycle start, re-encoded where it begins on a sample word.
    // `reference` receives the reference the appended bytes leave their reader with.
    void append_from_first_cycle_start(std::vector<std::uint8_t>& out,
                                       std::optional<std::int64_t>& reference) const;

    bool empty() const { return chunks_.empty(); }
    const std::deque<RingChunk>& chunks() const { return chunks_; }
    std::int32_t ticks() const { return ticks_; }
    std::size_t bytes() const { return bytes_; }

  private:
    std::deque<RingChunk> chunks_;
    std::int32_t ticks_ = 0;  // sum of the chunks' `count`
    std::size_t bytes_ = 0;   // sum of the chunks' `cost`
};

}  // namespace quorl
