#pragma once

#include <atomic>
#include <cstdint>

namespace quorl {

// Every increment keeps the frame loop rendering for a while (window callbacks, finished
// statistics). Process-wide; any thread may increment it.
extern std::atomic<std::int64_t> frame_requests;

// Wakes the frame loop from its event wait. The program installs the window system's
// empty-event post here; without one (tests) nothing is posted. Any thread may call it.
extern std::atomic<void (*)()> wake_frame_loop;

// What a worker thread does when it has something to show: request frames, then wake the loop.
void request_frames_from_worker();

}  // namespace quorl
