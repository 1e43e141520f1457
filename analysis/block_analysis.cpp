#include "analysis/block_analysis.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "analysis/cycle_splitter.h"
#include "analysis/hand_off.h"
#include "analysis/stream_decoding.h"

namespace quorl {

namespace {

// Blocks in flight between the threads, as the tick reader's read-ahead keeps them.
constexpr std::size_t kRingBlocks = 4;
// Room in front of a block for the tail of the one before: less than one record (12 bytes).
constexpr std::size_t kCarry = 16;
// A block then always holds the whole first record it begins.
constexpr std::size_t kLeastBlockBytes = 12;

// One block as the reading thread hands it over, or the end of the stream.
struct Block {
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* data = nullptr;  // whole records to analyse
    std::size_t size = 0;
    std::int64_t position = 0;  // of data[0]
    StreamScanner::State start;
    std::uint64_t index = 0;   // in stream order
    std::int64_t reached = 0;  // file position the reads have come to
    bool end = false;
    // With `end`: how the stream stopped, and the state at its end.
    StreamStop stop;
    StreamScanner::State stream;
};

// The bytes of one block as the decoding loop's source: they come in one piece, then end.
class BlockSource {
  public:
    BlockSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    decoding::Refill refill(decoding::Window& window) {
        if (given_) {
            return {};
        }
        given_ = true;
        window.data = data_;
        window.size = size_;
        window.at = 0;
        return {true, {}};
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    bool given_ = false;
};

// Analyses blocks, each apart from the blocks before it, on one thread into one consumer,
// remembering in which block each series' maximum first came.
class BlockAnalyser {
  public:
    explicit BlockAnalyser(StatsConsumer& consumer)
        : consumer_(consumer), splitter_(consumer), out_(splitter_, no_progress_) {}

    void analyse(const std::uint8_t* data, std::size_t size, std::int64_t position,
                 const StreamScanner::State& start, std::uint64_t index) {
        consumer_.resume(start.period, start.threshold);
        splitter_.resume(start.ticks, start.last_start);
        const Maximum jitter_before = maximum(consumer_.jitter_stats);
        const Maximum up_before = maximum(consumer_.up_stats);
        BlockSource source(data, size);
        decoding::decode_stream(source, position, start.reference, out_);
        note_maximum(consumer_.jitter_stats, jitter_before, index, jitter_max_block_);
        note_maximum(consumer_.up_stats, up_before, index, up_max_block_);
    }

    // Adds what `other` analysed (blocks this one did not) to this one's consumer.
    void merge(const BlockAnalyser& other) {
        consumer_.jitter_stats.merge(other.consumer_.jitter_stats,
                                     other.jitter_max_block_ < jitter_max_block_);
        consumer_.up_stats.merge(other.consumer_.up_stats, other.up_max_block_ < up_max_block_);
    }

  private:
    struct Maximum {
        std::uint64_t count;
        std::int64_t max;
    };
    static Maximum maximum(const SeriesStats& stats) {
        return {stats.count(), stats.count() > 0 ? stats.histogram().max() : 0};
    }
    // A series' first maximum so far is in block `index` when the block raised it.
    static void note_maximum(const SeriesStats& stats, const Maximum& before, std::uint64_t index,
                             std::uint64_t& block) {
        if (stats.count() > before.count &&
            (before.count == 0 || stats.histogram().max() > before.max)) {
            block = index;
        }
    }

    StatsConsumer& consumer_;
    CycleSplitter<StatsConsumer> splitter_;
    const std::function<void(std::int64_t)> no_progress_;
    decoding::SinkOutput out_;
    std::uint64_t jitter_max_block_ = static_cast<std::uint64_t>(-1);
    std::uint64_t up_max_block_ = static_cast<std::uint64_t>(-1);
};

// The second thread: reads the blocks, scans each, and analyses those that the sharing gives
// it (under `Balanced`: those read while every slot of the ring waited for the other thread).
void read_blocks(AbstractIO& io, std::int64_t position, std::size_t block_bytes,
                 BlockSharing sharing, HandOff<Block>& hand_off, BlockAnalyser& analyser) {
    StreamScanner scanner(position, 0);
    std::vector<std::uint8_t> own(kCarry + block_bytes);
    std::uint8_t tail[kCarry];
    std::size_t tail_size = 0;
    std::int64_t reached = position;
    for (std::uint64_t index = 0;; ++index) {
        Block* slot = nullptr;
        bool here = false;
        switch (sharing) {
            case BlockSharing::Balanced:
                slot = hand_off.try_acquire();
                here = slot == nullptr;
                if (here && hand_off.cancelled()) {
                    return;
                }
                break;
            case BlockSharing::Alternate:
                here = index % 2 == 1;
                break;
            case BlockSharing::ReaderOnly:
                here = true;
                break;
            case BlockSharing::AnalyserOnly:
                break;
        }
        if (!here && slot == nullptr && (slot = hand_off.acquire()) == nullptr) {
            return;  // cancelled
        }
        std::vector<std::uint8_t>& bytes = here ? own : slot->bytes;
        bytes.resize(kCarry + block_bytes);

        // The block whole (a pipe may deliver less per read), behind the last one's tail.
        std::uint8_t* data = bytes.data() + kCarry - tail_size;
        std::memcpy(data, tail, tail_size);
        std::size_t got = 0;
        std::error_code error;
        while (got < block_bytes) {
            const long n =
                io.read(bytes.data() + kCarry + got, static_cast<long>(block_bytes - got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                if (n < 0) {
                    error = from_errno(errno);
                }
                break;
            }
        }
        reached += static_cast<std::int64_t>(got);

        const StreamScanner::State start = scanner.state();
        const std::int64_t start_position = scanner.position();
        const std::size_t size = tail_size + got;
        const std::size_t whole = scanner.scan(data, size);
        const bool ended = scanner.stopped() || got < block_bytes;
        tail_size = scanner.stopped() ? 0 : size - whole;
        std::memcpy(tail, data + whole, tail_size);

        if (here) {
            if (whole > 0) {
                analyser.analyse(data, whole, start_position, start, index);
            }
        } else {
            slot->data = data;
            slot->size = whole;
            slot->position = start_position;
            slot->start = start;
            slot->index = index;
            slot->reached = reached;
            slot->end = false;
            hand_off.publish();
        }
        if (ended) {
            Block* end = hand_off.acquire();
            if (end != nullptr) {
                end->end = true;
                end->size = 0;
                end->stop = scanner.finish(tail_size, error);
                end->stream = scanner.state();
                end->reached = reached;
                hand_off.publish();
            }
            return;
        }
    }
}

// The second thread, ended and joined however the calling thread leaves.
class ReadingThread {
  public:
    ReadingThread(AbstractIO& io, std::int64_t position, std::size_t block_bytes,
                  BlockSharing sharing, HandOff<Block>& hand_off, BlockAnalyser& analyser)
        : hand_off_(hand_off), thread_([&io, position, block_bytes, sharing, &hand_off, &analyser] {
              read_blocks(io, position, block_bytes, sharing, hand_off, analyser);
          }) {}
    ~ReadingThread() { join(); }
    ReadingThread(const ReadingThread&) = delete;
    ReadingThread& operator=(const ReadingThread&) = delete;

    void join() {
        if (thread_.joinable()) {
            hand_off_.cancel();
            thread_.join();
        }
    }

  private:
    HandOff<Block>& hand_off_;
    std::thread thread_;
};

}  // namespace

BlockAnalysisResult analyse_in_blocks(AbstractIO& io, std::int64_t position,
                                      StatsConsumer& consumer,
                                      const BlockAnalysisOptions& options) {
    const std::size_t block_bytes = std::max(options.block_bytes, kLeastBlockBytes);
    auto reader_consumer = std::make_unique<StatsConsumer>();
    reader_consumer->margin = consumer.margin;
    BlockAnalyser reader_analyser(*reader_consumer);
    BlockAnalyser analyser(consumer);
    HandOff<Block> hand_off(kRingBlocks);

    BlockAnalysisResult result;
    {
        ReadingThread reading(io, position, block_bytes, options.sharing, hand_off,
                              reader_analyser);
        for (;;) {
            const Block& block = hand_off.next();
            if (block.end) {
                result.stop = block.stop;
                result.stream = block.stream;
                break;
            }
            if (block.size > 0) {
                analyser.analyse(block.data, block.size, block.position, block.start, block.index);
            }
            if (options.progress) {
                options.progress(block.reached);
            }
        }
        reading.join();
    }
    analyser.merge(reader_analyser);
    return result;
}

}  // namespace quorl
