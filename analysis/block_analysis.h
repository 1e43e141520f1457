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
    Balanced,      // the first analysing thread with room; the reading thread when none has
    Alternate,     // every second block to the reading thread, the rest in turn to the others
    ReaderOnly,    // every block to the reading thread
    AnalyserOnly,  // every block in turn to the analysing threads
};

struct BlockAnalysisOptions {
    // Bytes read per block; at least one whole record's worth. A block this size stays in
    // the reading core's cache while it is scanned.
    std::size_t block_bytes = std::size_t{256} << 10;
    BlockSharing sharing = BlockSharing::Balanced;
    // Threads that analyse blocks besides the reading thread, the calling thread the first of
    // them; 0: one fewer than the processor has cores, at most three (more find the memory
    // busy), at least one.
    unsigned analysers = 0;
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
// to its end and hands every cycle and command to `consumer`, with the work shared between
// threads: a reading thread reads the stream in blocks, finds in each where the stream stands
// at its start (StreamScanner), and hands the block to one of the analysing threads (the
// calling thread and `analysers` - 1 more), or analyses it itself when all of them are behind.
// Each thread but the calling one analyses into a consumer of its own, merged into `consumer`
// at the end. So the reads and the analysis use several cores, and the series' figures are
// those of one pass in stream order (the first of equal maxima included). `consumer`'s margin
// applies to all. Its `period`, `threshold` and `priority` hold only what the calling thread's
// blocks set: the stream's last commands are the result's `stream`.
BlockAnalysisResult analyse_in_blocks(AbstractIO& io, std::int64_t position,
                                      StatsConsumer& consumer, const BlockAnalysisOptions& options);

}  // namespace quorl
