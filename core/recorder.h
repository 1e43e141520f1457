#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abstract_io.h"
#include "tick_format.h"

namespace quorl {

// Records the tick streams of connected probes into one folder. A client that announces a
// positive threshold before its first tick is kept in blackbox mode: its recent history lives
// in memory, and a capture file is written only around a cycle that overran the threshold.
// Every other client's stream is copied into a tick file of its own.
//
// The recorder has no thread and never waits: its owner calls `add_client` with accepted,
// non-blocking sockets and `process` (or `process_clients` for the clients that poll(2) found
// readable) in a loop of its own, from one thread at a time. Nothing in it depends on time
// passing: a pass without new bytes has nothing to do, so an owner may wait for input alone.
class Recorder {
public:
    enum ClientState : std::int32_t {
        awaiting_mode = 0,       // header or mode decision still incomplete
        recording = 1,           // normal mode: the stream is copied to the sink
        blackbox_armed = 2,      // blackbox: history goes to the ring
        blackbox_capturing = 3,  // blackbox: a capture is being written to the sink
    };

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

    // One connected probe. Owned by the recorder; moved, never copied.
    struct Client {
        Client() = default;
        Client(Client&&) = default;
        Client& operator=(Client&&) = delete;
        // Flushes pending bytes into the sink; writes no sentinel.
        ~Client();

        // Writes the whole records pending (`whole_bytes`) to the sink in one write and syncs
        // it; a record still incomplete stays in the buffer.
        void flush();

        std::unique_ptr<AbstractIO> endpoint;  // null once finished
        std::unique_ptr<AbstractIO> sink;      // the output file, or null
        std::vector<std::uint8_t> buffer;      // received, not yet consumed
        std::chrono::nanoseconds threshold{0};
        // The stream's reference, period, priority and `phase` are followed in both modes:
        // a normal-mode file begun again after a pause needs them.
        std::chrono::nanoseconds reference{0};
        std::chrono::nanoseconds period{0};
        std::int32_t priority = 0;
        std::chrono::nanoseconds start_time{0};
        std::int32_t phase = 0;                  // 0: next tick opens a cycle, 1: closes it
        std::chrono::nanoseconds last_start{0};  // relative to start_time
        // The opening tick before `last_start`: where the cycle whose interval fires a
        // trigger begins, so the history is kept from before it.
        std::chrono::nanoseconds previous_start{0};
        bool has_last_start = false;
        bool trigger_pending = false;
        std::chrono::nanoseconds trigger_value{0};
        std::deque<RingChunk> ring;
        std::int32_t ring_count = 0;
        std::vector<std::uint8_t> header;  // header and preamble as received
        std::string process;
        std::string thread;
        std::int32_t state = awaiting_mode;
        std::chrono::nanoseconds record_end{0};  // relative to start_time
        std::size_t ring_bytes = 0;              // sum of the ring chunks' `cost`
        // The reference that readers of the output file hold. It differs from the stream's
        // own until the stream's next reference command where the file begins with a cycle
        // that the stream encodes against an earlier base: a capture, or a normal-mode file
        // begun again after a pause. Normal mode copies bytes unchanged only while they agree.
        std::optional<std::int64_t> capture_reference;
        // Normal mode: the bytes at the front of `buffer` that form whole records, which
        // alone are written, so that a stream cut inside a record leaves no half of it.
        std::size_t whole_bytes = 0;
        // Normal mode: false past the end-of-stream sentinel or an unknown command, where
        // records can no longer be told apart and bytes are copied as they come.
        bool records_known = true;
    };

    // Blackbox durations below this are raised to it.
    static constexpr std::chrono::nanoseconds kMinimumDuration{2'000'000'000};
    // Largest header plus preamble a probe can send: two names of 65535 bytes, rounded up.
    static constexpr std::uint64_t kLargestHeaderOffset = 131128;
    // Blackbox history of one client is cut, oldest first, beyond this many bytes, whatever
    // its time span: a peer whose ticks do not advance must not exhaust memory.
    static constexpr std::size_t kDefaultRingByteLimit = std::size_t{256} << 20;

    // Creates `recording_path` with its parents; throws std::filesystem::filesystem_error.
    Recorder(std::string_view recording_path, std::chrono::nanoseconds pre_duration,
             std::chrono::nanoseconds post_duration);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // `close`s the recorder.
    ~Recorder();

    // Finishes every client as a clean disconnect would: each open recording or capture gets
    // the whole records received so far, the end-of-stream sentinel and a sync. The clients
    // are dropped; the recorder can take new ones afterwards.
    void close();

    // Takes over an accepted, non-blocking socket as a new client.
    void add_client(std::unique_ptr<AbstractIO> endpoint);
    // One pass over all clients: read what arrived, decode, write; then drop finished clients.
    void process();
    // The same pass over the clients at these positions of `clients()` only (each once, in
    // any order), for an owner that knows which connections have something to read.
    void process_clients(std::span<const std::size_t> positions);

    // Stops writing, for an owner that must keep the disk from filling up: every open file is
    // finished as `close` finishes it (whole records, end-of-stream sentinel, sync) and
    // closed. Clients stay connected and are read as before, so no probe is held, but what
    // they send is dropped: no file is created, and a blackbox overrun is only reported.
    void pause();
    // Writes again. Each normal-mode stream goes on in a new file from its next cycle start,
    // named as its first file was, with "_2", "_3" ... since that name exists; blackbox
    // clients capture their next overrun.
    void resume();
    bool paused() const { return paused_; }

    // Blackbox steps of `process`, public so that they can be driven directly.
    bool parse_blackbox_data(Client& client);
    void evict_ring(Client& client);
    void trigger_recording(Client& client, std::chrono::nanoseconds time);
    void stop_recording(Client& client);

    // Bound of one client's blackbox history in bytes; owners with many clients may lower it.
    void set_ring_byte_limit(std::size_t bytes) { ring_byte_limit_ = bytes; }
    std::size_t ring_byte_limit() const { return ring_byte_limit_; }

    const std::vector<Client>& clients() const { return clients_; }
    const std::string& recording_path() const { return recording_path_; }
    std::chrono::nanoseconds pre_duration() const { return pre_duration_; }
    std::chrono::nanoseconds post_duration() const { return post_duration_; }

private:
    // False when the client was dropped for a header no probe can send.
    bool parse_header(Client& client);
    // Advances `whole_bytes` over the records that have arrived whole.
    static void scan_whole_records(Client& client);
    // Ends what the client writes as a clean end of its stream does: the whole records
    // received, the end-of-stream sentinel, a sync.
    void finish_output(Client& client);
    // True once the first tick (or another word that ends the scan) is at the buffer's front.
    bool decide_mode(Client& client);
    void open_recording(Client& client);
    // A new output file for the client with its header, period and priority.
    void open_file(Client& client);
    // Normal mode after the mode decision: writes what has arrived, or drops it while there
    // is no file.
    void continue_recording(Client& client);
    // Normal mode, record by record: while there is no file (dropping, and beginning a file
    // at the next cycle start once the recorder writes), and while the file's readers hold
    // another reference than the stream (re-encoding the sample words).
    void decode_recording(Client& client);
    // Reads and handles one client; true when it is finished.
    bool process_client(Client& client);
    void remove_finished_clients();
    void handle_tick(Client& client, RingChunk& chunk, const std::uint8_t* bytes, const Record& record,
                     std::int64_t time);
    void store_record(Client& client, RingChunk& chunk, const std::uint8_t* bytes, const Record& record);
    // Writes a record to the capture; a tick is re-encoded while the capture's reference is
    // not the stream's.
    static void write_to_capture(Client& client, const std::uint8_t* bytes, const Record& record);
    // The ring's history from its first cycle start, re-encoded on that start's time.
    static void write_history(Client& client);
    // After a capture, the ring starts with its last cycle: the next overrun may be measured
    // from that cycle's start.
    void keep_last_cycle(Client& client, std::int64_t end_time);
    void close_chunk(Client& client, RingChunk& chunk);

    std::vector<Client> clients_;
    std::string recording_path_;
    std::chrono::nanoseconds pre_duration_;
    std::chrono::nanoseconds post_duration_;
    std::size_t ring_byte_limit_ = kDefaultRingByteLimit;
    bool paused_ = false;
};

}  // namespace quorl
