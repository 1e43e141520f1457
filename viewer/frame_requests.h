#pragma once

#include <atomic>
#include <cstdint>

namespace quorl {

// Every increment keeps the frame loop rendering for a few frames (window callbacks, finished
// statistics). Process-wide; any thread may increment it.
extern std::atomic<std::int64_t> frame_requests;

// Wakes the frame loop from its event wait. The program installs the window system's
// empty-event post here; without one (tests) nothing is posted. Any thread may call it.
extern std::atomic<void (*)()> wake_frame_loop;

// What a worker thread does when it has something to show: request frames, then wake the loop.
void request_frames_from_worker();

// Every increment asks for one frame only: a progress line that moved needs no layout passes.
extern std::atomic<std::int64_t> progress_requests;
// What a worker does when only its progress changed: one frame, then the loop waits again.
void request_progress_frame();

// Frames drawn after every counted event or wake-up, however long a frame takes: the event
// reaches the widgets in the first, and windows that appear then (a tooltip) are laid out in
// the second and shown from there on.
constexpr int kFramesAfterEvent = 3;

// The frame loop's decision after a frame: draw another, or wait for the next event. It keeps
// drawing for kFramesAfterEvent frames after an event and then for as long as the last frame
// left the view unsettled (a result to take in, a tooltip that just changed, an item held).
bool draw_another_frame(int frames_since_event, bool view_settled);

}  // namespace quorl
