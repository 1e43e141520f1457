#include "analysis/block_analysis.h"

#include <algorithm>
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

// Analyses blocks, each apart from the blocks before it, on one thread into one consumer.
class BlockAnalyser {
  public:
    explicit BlockAnalyser(StatsConsumer& consumer)
        : consumer_(consumer), splitter_(consumer), out_(splitter_, no_progress_) {}

    void analyse(const std::uint8_t* data, std::size_t size, std::int64_t position,
                 const StreamScanner::State& start, std::uint64_t index) {
        consumer_.resume(index, start.period, start.threshold);
        splitter_.resume(start.ticks, start.last_start);
        BlockSource source(data, size);
        decoding::decode_stream(source, position, start.reference, out_);
    }

    // Adds what `other` analysed (blocks this one did not) to this one's consumer.
    void merge(const BlockAnalyser& other) { consumer_.merge(other.consumer_); }

  private:
    StatsConsumer& consumer_;
    CycleSplitter<StatsConsumer> splitter_;
    const std::function<void(std::int64_t)> no_progress_;
    decoding::SinkOutput out_;
};

// One analysing thread's share: the blocks handed to it, and what it found in them.
struct Lane {
    explicit Lane(StatsConsumer& consumer) : analyser(consumer), hand_off(kRingBlocks) {}
    BlockAnalyser analyser;
    HandOff<Block> hand_off;
};

// The reading thread: reads the blocks, scans each, and hands it to the lane that the sharing
// names, or analyses it itself; at the end of the stream every lane gets the end.
void read_blocks(AbstractIO& io, std::int64_t position, std::size_t block_bytes,
                 BlockSharing sharing, const std::vector<Lane*>& lanes, BlockAnalyser& analyser) {
    StreamScanner scanner(position, 0);
    std::vector<std::uint8_t> own(kCarry + block_bytes);
    std::uint8_t tail[kCarry];
    std::size_t tail_size = 0;
    std::int64_t reached = position;
    std::size_t next_lane = 0;
    for (std::uint64_t index = 0;; ++index) {
        Lane* lane = nullptr;
        Block* slot = nullptr;
        switch (sharing) {
            case BlockSharing::Balanced:
                for (std::size_t k = 0; k < lanes.size() && slot == nullptr; ++k) {
                    lane = lanes[(next_lane + k) % lanes.size()];
                    slot = lane->hand_off.try_acquire();
                }
                if (slot == nullptr) {
                    if (lanes.front()->hand_off.cancelled()) {
                        return;
                    }
                    lane = nullptr;  // every lane is behind: this thread takes the block
                }
                next_lane = (next_lane + 1) % lanes.size();
                break;
            case BlockSharing::Alternate:
                lane = index % 2 == 1 ? nullptr : lanes[(index / 2) % lanes.size()];
                break;
            case BlockSharing::ReaderOnly:
                break;
            case BlockSharing::AnalyserOnly:
                lane = lanes[index % lanes.size()];
                break;
        }
        if (lane != nullptr && slot == nullptr && (slot = lane->hand_off.acquire()) == nullptr) {
            return;  // cancelled
        }
        std::vector<std::uint8_t>& bytes = slot != nullptr ? slot->bytes : own;
        bytes.resize(kCarry + block_bytes);

        // The block whole (a pipe may deliver less per read), behind the last one's tail.
        std::uint8_t* data = bytes.data() + kCarry - tail_size;
        std::memcpy(data, tail, tail_size);
        std::error_code error;
        const auto got = static_cast<std::size_t>(
            read_fully(io, bytes.data() + kCarry, static_cast<long>(block_bytes), error));
        reached += static_cast<std::int64_t>(got);

        const StreamScanner::State start = scanner.state();
        const std::int64_t start_position = scanner.position();
        const std::size_t size = tail_size + got;
        const std::size_t whole = scanner.scan(data, size);
        const bool ended = scanner.stopped() || got < block_bytes;
        tail_size = scanner.stopped() ? 0 : size - whole;
        std::memcpy(tail, data + whole, tail_size);

        if (slot == nullptr) {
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
            lane->hand_off.publish();
        }
        if (ended) {
            const StreamStop stop = scanner.finish(tail_size, error);
            for (Lane* each : lanes) {
                Block* end = each->hand_off.acquire();
                if (end == nullptr) {
                    return;
                }
                end->end = true;
                end->size = 0;
                end->stop = stop;
                end->stream = scanner.state();
                end->reached = reached;
                each->hand_off.publish();
            }
            return;
        }
    }
}

// Analyses the blocks of `lane` up to the end of the stream, which it returns (null when
// cancelled); `progress` gets the position the reads have reached after each block.
const Block* analyse_lane(Lane& lane, const std::function<void(std::int64_t)>& progress) {
    for (;;) {
        const Block* block = lane.hand_off.next();
        if (block == nullptr || block->end) {
            return block;
        }
        if (block->size > 0) {
            lane.analyser.analyse(block->data, block->size, block->position, block->start,
                                  block->index);
        }
        if (progress) {
            progress(block->reached);
        }
    }
}

unsigned analysers_for(unsigned asked) {
    if (asked > 0) {
        return asked;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
}

// The threads besides the calling one, ended and joined however the calling thread leaves.
class Threads {
  public:
    explicit Threads(const std::vector<std::unique_ptr<Lane>>& lanes) : lanes_(lanes) {}
    ~Threads() {
        for (const auto& lane : lanes_) {
            lane->hand_off.cancel();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    template <typename Work>
    void start(Work work) {
        threads_.emplace_back(std::move(work));
    }

  private:
    const std::vector<std::unique_ptr<Lane>>& lanes_;
    std::vector<std::thread> threads_;
};

}  // namespace

BlockAnalysisResult analyse_in_blocks(AbstractIO& io, std::int64_t position,
                                      StatsConsumer& consumer,
                                      const BlockAnalysisOptions& options) {
    const std::size_t block_bytes = std::max(options.block_bytes, kLeastBlockBytes);
    // The calling thread's lane analyses into `consumer`; every other thread into its own.
    std::vector<std::unique_ptr<StatsConsumer>> consumers;
    auto own_consumer = [&]() -> StatsConsumer& {
        consumers.push_back(std::make_unique<StatsConsumer>());
        consumers.back()->margin = consumer.margin;
        return *consumers.back();
    };
    const unsigned analysers = analysers_for(options.analysers);
    std::vector<std::unique_ptr<Lane>> lanes;
    lanes.reserve(analysers);
    lanes.push_back(std::make_unique<Lane>(consumer));
    for (unsigned k = 1; k < analysers; ++k) {
        lanes.push_back(std::make_unique<Lane>(own_consumer()));
    }
    std::vector<Lane*> lane_pointers;
    lane_pointers.reserve(lanes.size());
    for (const auto& lane : lanes) {
        lane_pointers.push_back(lane.get());
    }
    BlockAnalyser reader_analyser(own_consumer());

    BlockAnalysisResult result;
    {
        Threads threads(lanes);
        threads.start([&] {
            read_blocks(io, position, block_bytes, options.sharing, lane_pointers, reader_analyser);
        });
        for (std::size_t k = 1; k < lanes.size(); ++k) {
            threads.start([lane = lanes[k].get()] { analyse_lane(*lane, {}); });
        }
        const Block* end = analyse_lane(*lanes.front(), options.progress);
        if (end != nullptr) {
            result.stop = end->stop;
            result.stream = end->stream;
        }
    }
    BlockAnalyser& analyser = lanes.front()->analyser;
    for (std::size_t k = 1; k < lanes.size(); ++k) {
        analyser.merge(lanes[k]->analyser);
    }
    analyser.merge(reader_analyser);
    return result;
}

}  // namespace quorl
