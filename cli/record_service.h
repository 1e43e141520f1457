#pragma once

// The recorder service behind `quorl record`: listeners, a recorder and the loop that drives
// them until a stop signal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "record_options.h"

namespace quorl::cli {

struct RecordSettings {
    std::string folder;
    std::string socket_path;
    std::optional<TcpAddress> tcp;
    std::chrono::nanoseconds pre_duration{0};
    std::chrono::nanoseconds post_duration{0};
    // Recording pauses while the folder's file system has less than this free; 0: never.
    std::uint64_t min_free = 0;
};

// Free space needed beyond `min_free` before a paused recording resumes, so that a file
// system hovering at the limit does not begin a new file every second.
std::uint64_t resume_margin(std::uint64_t min_free);

// Runs the service until SIGINT, SIGTERM or SIGHUP, then finishes every open file and removes
// its socket file. Waits in poll(2) on the signals, the listeners and the clients, and wakes
// without input only to look at the free space once a second. Messages go to standard
// output, failures to start to standard error. Returns the exit status: 0 after a stop, 2
// when it cannot start (folder, socket or port), 1 when waiting itself fails.
int run_record_service(const RecordSettings& settings);

}  // namespace quorl::cli
