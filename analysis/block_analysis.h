#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "analysis/stats_consumer.h"
#include "analysis/stream_scanner.h"
#include "core/abstract_io.h"
#include "core/tick_format.h"

namespace quorl {

// Which thread analyses a block of the stream. `Balanced` is what the programs use; the
// others let tests see that every way of sharing the blocks gives the same figures.
enum class BlockSharing : std::uint8_t {
    Balanced,      // the reading thread takes the block it read whenever the other is behind
    Alternate,     // the reading thread takes every second block
    ReaderOnly,    // the reading thread takes every block
    AnalyserOnly,  // the calling thread takes every block
};

struct BlockAnalysisOptions {
    // Bytes read per block; at least one whole record's worth.
    std::size_t block_bytes = std::size_t{1} << 20;
    BlockSharing sharing = BlockSharing::Balanced;
    // Called on the calling thread with the file position the reads have reached.
    std::function<void(std::int64_t position)> progress;
};

// What the reading of the stream found besides the cycles: where and why it stopped, the
// ticks, the last command of each kind.
struct BlockAnalysisResult {
    StreamStop stop;
    StreamScanner::State stream;
};

// Reads the word stream of `io`, which stands at its first word (file position `position`),
// to its end and hands every cycle and command to `consumer`, with the work shared between the
// calling thread and a second one: the second reads the stream in blocks, finds in each where
// the stream stands at its start (StreamScanner), and either hands the block to the calling
// thread or analyses it itself into a consumer of its own, which is merged into `consumer` at
// the end. So the reads and the analysis use both cores, and the figures are those of one pass
// in stream order (the first maximum included). `consumer`'s margin applies to both.
BlockAnalysisResult analyse_in_blocks(AbstractIO& io, std::int64_t position,
                                      StatsConsumer& consumer, const BlockAnalysisOptions& options);

}  // namespace quorl
