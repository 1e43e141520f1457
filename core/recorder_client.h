#pragma once

// One client of the recorder; used only by the recorder's own source files.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abstract_io.h"
#include "blackbox_history.h"
#include "recorder.h"
#include "tick_format.h"

namespace quorl {

// One connected probe: its connection, its output file and everything the recorder follows of
// its stream. It reads the settings of the recorder that owns it, which outlives it and never
// moves. The recorder holds it by pointer: neither moved nor copied.
class Recorder::Client {
  public:
    Client(const Recorder& recorder, std::unique_ptr<AbstractIO> endpoint);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Flushes pending whole records into the output; writes no sentinel.
    ~Client();

    // One pass: reads what arrived, decodes it, writes or keeps it. True once the client is
    // finished (its connection is gone).
    bool process();
    bool connected() const { return endpoint_ != nullptr; }
    // Ends what the client writes as a clean end of its stream does: the whole records
    // received, the end-of-stream sentinel, a sync.
    void finish_output();
    // Closes the output file, which `finish_output` has ended.
    void close_output() { sink_.reset(); }

    ClientInfo info() const;

  private:
    // Whether the next tick opens a cycle or closes one.
    enum class Phase : std::int32_t { opening = 0, closing = 1 };
    static Phase flipped(Phase phase) {
        return phase == Phase::opening ? Phase::closing : Phase::opening;
    }

    enum class ReadResult { nothing, received, ended };
    // Reads once from the connection; on its end or an error the client is finished.
    ReadResult read();
    // False when the header is incomplete or the client was dropped for a header no probe
    // can send.
    bool parse_header();
    // True once the first tick (or another word that ends the scan) is at the buffer's front.
    bool decide_mode();
    void start_mode();

    // Normal mode.
    void open_recording();
    // A new output file for the client with its header, period and priority.
    void open_file();
    // Writes what has arrived, or drops it while there is no file.
    void continue_recording();
    // Record by record: while there is no file (dropping, and beginning a file at the next
    // cycle start once the recorder writes), and while the file's readers hold another
    // reference than the stream (re-encoding the sample words).
    void decode_recording();
    // Advances `whole_bytes_` over the records that have arrived whole.
    void scan_whole_records();
    // Writes the whole records pending (`whole_bytes_`) to the sink in one write and syncs
    // it; a record still incomplete stays in the buffer.
    void flush();
    // Normal mode writes the received bytes unchanged while the file's readers hold the
    // stream's reference, or once records can no longer be told apart.
    bool copies_bytes() const;
    // What a normal-mode record changes: the stream's reference (also the file's, where the
    // record reaches the file), period, priority and phase.
    void follow_record(const Record& record);

    // Blackbox mode. True when the stream ended (the end-of-stream sentinel or an unknown
    // command was consumed).
    bool parse_blackbox_data();
    void handle_tick(RingChunk& chunk, const std::uint8_t* bytes, const Record& record,
                     std::int64_t time);
    void store_record(RingChunk& chunk, const std::uint8_t* bytes, const Record& record);
    // Writes a record to the capture; a tick is re-encoded while the capture's reference is
    // not the stream's.
    void write_to_capture(const std::uint8_t* bytes, const Record& record);
    void close_chunk(RingChunk& chunk);
    void evict_ring();
    void trigger_recording(std::chrono::nanoseconds time);
    void stop_recording();
    // After a capture, the history starts with its last cycle: the next overrun may be
    // measured from that cycle's start.
    void keep_last_cycle(std::int64_t end_time);
    RingChunk new_chunk() const;

    // recording_path "/" UTC start "_" process "_" thread, the names made safe for a file name.
    std::string file_stem() const;

    const Recorder* recorder_;
    std::unique_ptr<AbstractIO> endpoint_;  // null once finished
    std::unique_ptr<AbstractIO> sink_;      // the output file, or null
    std::vector<std::uint8_t> buffer_;      // received, not yet consumed
    ClientState state_ = ClientState::awaiting_mode;

    // From the header.
    std::vector<std::uint8_t> header_;  // header and preamble as received
    std::string process_;
    std::string thread_;
    std::chrono::nanoseconds start_time_{0};

    // The stream's reference, period, priority and phase are followed in both modes: a
    // normal-mode file begun again after a pause needs them.
    std::chrono::nanoseconds threshold_{0};
    std::chrono::nanoseconds reference_{0};
    std::chrono::nanoseconds period_{0};
    std::int32_t priority_ = 0;
    Phase phase_ = Phase::opening;
    // The reference that readers of the output file hold. It differs from the stream's own
    // until the stream's next reference command where the file begins with a cycle that the
    // stream encodes against an earlier base: a capture, or a normal-mode file begun again
    // after a pause. Normal mode copies bytes unchanged only while they agree.
    std::optional<std::int64_t> capture_reference_;

    // Normal mode: the bytes at the front of `buffer_` that form whole records, which alone
    // are written, so that a stream cut inside a record leaves no half of it.
    std::size_t whole_bytes_ = 0;
    // Normal mode: false past the end-of-stream sentinel or an unknown command, where records
    // can no longer be told apart and bytes are copied as they come.
    bool records_known_ = true;

    // Blackbox mode; times relative to `start_time_`.
    std::chrono::nanoseconds last_start_{0};
    // The opening tick before `last_start_`: where the cycle whose interval fires a trigger
    // begins, so the history is kept from before it.
    std::chrono::nanoseconds previous_start_{0};
    bool has_last_start_ = false;
    bool trigger_pending_ = false;
    std::chrono::nanoseconds trigger_value_{0};
    std::chrono::nanoseconds record_end_{0};
    BlackboxHistory history_;
};

}  // namespace quorl
