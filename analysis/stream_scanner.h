#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/tick_format.h"

namespace quorl {

// Follows a word stream block by block without decoding its samples (it finds its command
// words, and decodes only the last ticks of each run), to know at every block boundary what
// the analysis of the next block needs from the blocks before it. With that, blocks can be
// analysed apart from each other, on any thread, and give the same values as one pass over the
// whole stream. It also finds where and why the stream stops, by the rules of the decoding loop
// (decode_stream, end_of_data).
//
// Blocks are scanned in stream order. Each block's bytes begin with the tail the scan of the
// block before left unread (`scan` returns where it ends). Used by one thread.
class StreamScanner {
  public:
    // The stream as the blocks before a boundary left it.
    struct State {
        std::int64_t reference = 0;  // the reference in force
        std::uint64_t ticks = 0;     // ticks so far
        std::int64_t first_tick = 0;
        std::int64_t last_tick = 0;
        std::int64_t last_start = 0;  // the last cycle start, once a tick came
        // The last command of each kind so far.
        std::optional<std::int64_t> period;
        std::optional<std::int64_t> threshold;
        std::optional<std::int32_t> priority;
    };

    // The stream's words begin at file position `position`, with `reference` in force.
    StreamScanner(std::int64_t position, std::int64_t reference);

    // Scans the `size` bytes at `data`, which begin on a record boundary (at `position()`):
    // returns how many bytes of whole records come before the stream stops or the bytes end.
    // The bytes behind them, less than one record, begin the next block unless `stopped()`.
    std::size_t scan(const std::uint8_t* data, std::size_t size);

    // The state after the blocks scanned so far: the start of the next block.
    const State& state() const { return state_; }
    // File position of the next record.
    std::int64_t position() const { return position_; }
    // A sentinel or an unknown command word ended the stream.
    bool stopped() const { return stopped_; }

    // Where and why the stream stopped, once its data ended: `tail` bytes of a record were
    // left unread, and `error` is why the data ended early (none at its end).
    StreamStop finish(std::size_t tail, std::error_code error);

  private:
    void take_samples(const std::uint8_t* words, std::size_t count);
    void take_tick(std::int64_t time);

    State state_;
    std::int64_t position_;
    bool stopped_ = false;
    StreamStop stop_;
};

}  // namespace quorl
