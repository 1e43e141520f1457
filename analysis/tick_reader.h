#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/metadata_footer.h"
#include "core/abstract_io.h"
#include "core/parser.h"
#include "core/status.h"
#include "core/tick_format.h"

namespace quorl {

// Receives what a word stream holds, in stream order. The reader hands ticks over in batches
// (one virtual call per batch, never per tick), so a receiver can keep its loop tight.
class TickSink {
  public:
    virtual ~TickSink() = default;
    // `count` (at least 1) ticks in stream order, as absolute times (ns since the epoch).
    virtual void ticks(const std::int64_t* times, std::size_t count) = 0;
    // A period, priority or threshold command with its payload, after the ticks before it.
    virtual void command(RecordKind kind, std::int64_t value) = 0;
};

// Reads one tick stream from an endpoint in a single pass through a fixed buffer: the header,
// then every tick and command, then, on request, the metadata footer. Memory does not depend on
// the stream's length, so recordings of any length are analysed in a few MiB. Reads what a
// damaged stream holds up to where it stops, and says where and why it stopped.
//
// Call order: construct, `read_header`, `read_stream`, then `read_footer` if wanted; or construct
// and `read_stream_from` to go on where an earlier read stopped. Used by one thread at a time.
class TickReader {
  public:
    // Bytes per read.
    static constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
    // Bytes per block read ahead (four are in flight): each block is filled whole, however
    // little a read brings, so blocks begin at whole multiples of this from the stream's start.
    static constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
    // Ticks per batch handed to the sink, at most.
    static constexpr std::size_t kBatchTicks = 4096;

    // `io` must be open for reading and stand at the stream's start.
    explicit TickReader(std::unique_ptr<AbstractIO> io);

    // Reads and checks the header and the preamble. Fails with why the bytes are not those of a
    // tick stream (for a person to read), or with the system's cause when a read failed.
    Status read_header();
    const TickHeader& header() const { return parser_.header(); }

    // Walks the word stream from its start to its end, handing ticks and commands to `sink`.
    StreamStop read_stream(TickSink& sink);
    // Goes on with a stream whose earlier read stopped for want of data (`NoSentinel` or
    // `CutRecord`; the stop of that read is `from`), handing `sink` only what came since: how a
    // file that is still being written is followed. Needs no `read_header` first.
    StreamStop read_stream_from(TickSink& sink, const StreamStop& from);

    // The metadata of the footer, if the header points to one; what is wrong with the footer
    // goes to `note`, one line each, and what was read before the problem is kept.
    CurveMetadata read_footer(const std::function<void(const std::string&)>& note);

    // Called after every read of the stream with the file position reached: for a progress
    // display on long recordings.
    void set_progress(std::function<void(std::int64_t position)> progress) {
        progress_ = std::move(progress);
    }

    // Reads the stream on a second thread, so that the copying of the reads overlaps the
    // decoding and the work on the ticks. The sink and the progress callback are called on the
    // caller's thread only, and the endpoint is the caller's again when read_stream returns.
    void set_read_ahead(bool read_ahead) { read_ahead_ = read_ahead; }

    AbstractIO& io() { return parser_.io(); }

  private:
    // Reads the header fields the way every reader of the format does.
    Parser parser_;
    std::function<void(std::int64_t)> progress_;
    bool read_ahead_ = false;
};

}  // namespace quorl
