#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abstract_io.h"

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
  // A client's mode. The mode, once decided, stays; a blackbox client moves between armed
  // and capturing.
  enum class ClientState : std::int32_t {
      awaiting_mode = 0,       // header or mode decision still incomplete
      recording = 1,           // normal mode: the stream is copied to its file
      blackbox_armed = 2,      // blackbox: history is kept in memory
      blackbox_capturing = 3,  // blackbox: a capture is being written
  };

  // One connected probe and everything the recorder follows of its stream; defined in
  // recorder_client.h, which only the recorder's source files include.
  class Client;

  // What an owner may know of one connected probe, valid until the next call that changes
  // the recorder.
  struct ClientInfo {
      const AbstractIO* endpoint = nullptr;  // the connection, for owners that poll(2) it
      ClientState state = ClientState::awaiting_mode;
      bool header_parsed = false;
      std::string_view process;  // empty until the header is parsed
      std::string_view thread;
      std::chrono::nanoseconds threshold{0};  // as announced; 0 when none
      std::string_view output_path;           // the file being written; empty when none
      std::size_t buffered_bytes = 0;         // received and not yet written or decoded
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
    // The same pass over the clients at these positions of `client` only (each once, in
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

    // Bound of one client's blackbox history in bytes; owners with many clients may lower it.
    void set_ring_byte_limit(std::size_t bytes) { ring_byte_limit_ = bytes; }
    std::size_t ring_byte_limit() const { return ring_byte_limit_; }

    // Connected clients, in the order they were added; a pass drops the finished ones.
    std::size_t client_count() const;
    ClientInfo client(std::size_t position) const;

    const std::string& recording_path() const { return recording_path_; }
    std::chrono::nanoseconds pre_duration() const { return pre_duration_; }
    std::chrono::nanoseconds post_duration() const { return post_duration_; }

  private:
    void remove_finished_clients();

    // Held by pointer, so that this header needs no definition of Client.
    std::vector<std::unique_ptr<Client>> clients_;
    std::string recording_path_;
    std::chrono::nanoseconds pre_duration_;
    std::chrono::nanoseconds post_duration_;
    std::size_t ring_byte_limit_ = kDefaultRingByteLimit;
    bool paused_ = false;
};

}  // namespace quorl
