#include "analysis/tick_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "analysis/hand_off.h"
#include "analysis/series_kernels.h"
#include "analysis/stream_decoding.h"
#include "core/byte_order.h"

namespace quorl {

namespace {

using decoding::decode_stream;
using decoding::Refill;
using decoding::SinkOutput;
using decoding::Window;

// The first position no endpoint can seek to.
constexpr std::uint64_t kPositionLimit =
    static_cast<std::uint64_t>(std::numeric_limits<long>::max());

std::string text_of(std::uint64_t value) {
    return std::to_string(value);
}

// Reads on the caller's thread into one buffer: the unread bytes move to its front, the rest
// is filled by one read.
class DirectSource {
  public:
    explicit DirectSource(AbstractIO& io)
        : io_(io), buffer_(new std::uint8_t[TickReader::kBufferBytes]) {}

    Refill refill(Window& window) {
        const std::size_t kept = window.available();
        if (window.data != nullptr && window.at > 0) {
            std::memmove(buffer_.get(), window.cursor(), kept);
            window.position += static_cast<std::int64_t>(window.at);
        }
        window.data = buffer_.get();
        window.size = kept;
        window.at = 0;
        long n;
        do {
            n = io_.read(buffer_.get() + kept, static_cast<long>(TickReader::kBufferBytes - kept));
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            window.size += static_cast<std::size_t>(n);
            return {true, {}};
        }
        return {false, n < 0 ? from_errno(errno) : std::error_code{}};
    }

  private:
    AbstractIO& io_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace

TickReader::TickReader(std::unique_ptr<AbstractIO> io) : parser_(std::move(io)) {}

Status TickReader::read_header() {
    AbstractIO& io = parser_.io();
    const long size = io.size();
    if (size == 0) {
        return Status::failure("the file is empty");
    }
    if (const std::error_code error = parser_.load_header()) {
        return Status::failure("cannot read its header", error);
    }
    const TickHeader& h = parser_.header();

    const std::uint64_t length = header_length(h);
    if (size >= 0 && static_cast<std::uint64_t>(size) < length) {
        return Status::failure("not a tick file: " + text_of(static_cast<std::uint64_t>(size)) +
                               " bytes are shorter than a tick file's header");
    }
    // Every writer pads the header to the next multiple of 8 and puts the preamble there; a
    // header length that does not fit the names is not a tick stream (or a damaged one whose
    // words could not be found).
    if (h.offset < length || h.offset % header::kAlignment != 0 ||
        h.offset > kPositionLimit - header::kPreambleSize) {
        return Status::failure("not a tick file: its header length " + text_of(h.offset) +
                               " does not fit its names (" + text_of(length) + " bytes)");
    }
    // A seek that fails goes past what the system can hold: the header points beyond the data.
    const auto cut_short = [&h] {
        return Status::failure("not a tick file: it ends inside its header (header length " +
                               text_of(h.offset) + ")");
    };
    if (io.seek(static_cast<long>(h.offset))) {
        return cut_short();
    }
    std::uint8_t preamble[header::kPreambleSize];
    long got = 0;
    long n = 0;
    while (got < static_cast<long>(sizeof preamble) &&
           (n = io.read(preamble + got, static_cast<long>(sizeof preamble) - got)) > 0) {
        got += n;
    }
    if (n < 0) {
        return Status::failure("cannot read its header", from_errno(errno));
    }
    if (got < static_cast<long>(sizeof preamble)) {
        return cut_short();
    }
    return {};
}

namespace {

// Blocks in flight between the reading thread and the decoding: 4 MiB, so that they stay in
// the cache the two cores share, in blocks large enough that the threads meet (and may wait for
// each other) only a few hundred times per GB.
constexpr std::size_t kAheadBlocks = 4;
constexpr std::size_t kAheadBlockBytes = TickReader::kReadAheadBytes;
// Room in front of a block for the unread tail of the one before: the decoding reads on only
// when less than one whole record (at most 12 bytes) is at hand.
constexpr std::size_t kCarry = 16;

// One block of the stream as the reading thread read it.
struct AheadBlock {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kCarry + kAheadBlockBytes]};
    std::size_t size = 0;
    bool end = false;       // the data ended: the block is empty
    std::error_code error;  // why it ended early
};

// Reads on a thread of its own into a ring of blocks, ahead of the decoding, so that the
// copying of the reads overlaps the decoding and the work on the ticks on a second core. Only
// raw words cross between the cores: half the bytes of decoded ticks, read once by the
// decoding while they are still in the shared cache. The unread bytes of a block are carried
// into the front of the next one.
class AheadSource {
  public:
    explicit AheadSource(AbstractIO& io)
        : hand_off_(kAheadBlocks), reading_([this, &io] { read_all(io); }) {}
    ~AheadSource() {
        hand_off_.cancel();
        reading_.join();
    }
    AheadSource(const AheadSource&) = delete;
    AheadSource& operator=(const AheadSource&) = delete;

    Refill refill(Window& window) {
        if (ended_) {
            return {false, error_};
        }
        // Taken out first: the block they lie in goes back to the reading thread in `next`.
        const std::size_t kept = window.available();
        std::uint8_t carried[kCarry];
        if (kept > 0) {
            std::memcpy(carried, window.cursor(), kept);
        }
        window.position += static_cast<std::int64_t>(window.at);

        // Only the destructor cancels, so a block always comes.
        AheadBlock& block = *hand_off_.next();
        std::uint8_t* data = block.bytes.get() + kCarry - kept;
        if (kept > 0) {
            std::memcpy(data, carried, kept);
        }
        window.data = data;
        window.size = kept + block.size;
        window.at = 0;
        if (block.end) {
            ended_ = true;
            error_ = block.error;
            return {false, error_};
        }
        return {true, {}};
    }

  private:
    // Fills each block whole (a pipe may deliver less per read), so that the threads meet once
    // per block; the end of the data follows as an empty block of its own.
    void read_all(AbstractIO& io) {
        for (;;) {
            AheadBlock* block = hand_off_.acquire();
            if (block == nullptr) {
                return;  // cancelled
            }
            std::uint8_t* data = block->bytes.get() + kCarry;
            block->error = {};
            block->size = static_cast<std::size_t>(
                read_fully(io, data, static_cast<long>(kAheadBlockBytes), block->error));
            // Kept apart: once published, the block is the decoding's.
            const bool last = block->size < kAheadBlockBytes;
            const bool empty = block->size == 0;
            const std::error_code error = block->error;
            block->end = empty;
            hand_off_.publish();
            if (!last) {
                continue;
            }
            if (empty) {
                return;
            }
            AheadBlock* end = hand_off_.acquire();
            if (end != nullptr) {
                end->size = 0;
                end->end = true;
                end->error = error;
                hand_off_.publish();
            }
            return;
        }
    }

    HandOff<AheadBlock> hand_off_;
    bool ended_ = false;
    std::error_code error_;
    std::thread reading_;  // last: starts once the rest is in place
};

}  // namespace

StreamStop TickReader::read_stream(TickSink& sink) {
    StreamStop start;
    start.position = header().stream_start();
    return read_stream_from(sink, start);
}

StreamStop TickReader::read_stream_from(TickSink& sink, const StreamStop& from) {
    AbstractIO& io = parser_.io();
    if (const std::error_code error = io.seek(static_cast<long>(from.position))) {
        StreamStop stop;
        stop.end = StreamEnd::ReadError;
        stop.position = from.position;
        stop.reference = from.reference;
        stop.error = error;
        return stop;
    }
    SinkOutput out(sink, progress_);
    if (read_ahead_) {
        AheadSource source(io);
        return decode_stream(source, from.position, from.reference, out);
    }
    DirectSource source(io);
    return decode_stream(source, from.position, from.reference, out);
}

CurveMetadata TickReader::read_footer(const std::function<void(const std::string&)>& note) {
    const TickHeader& h = header();
    if (!h.has_footer_field() || h.footer_offset <= 0) {
        return {};
    }
    return read_metadata(parser_.io(), h.footer_offset, note);
}

}  // namespace quorl
