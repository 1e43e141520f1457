/*
 * Counts frame requests and wakes the loop; each request raises its counter before calling the
 * wake function, if one is installed, so that the woken loop finds the new count.
 */
#include "frame_requests.h"

namespace quorl {

std::atomic<std::int64_t> frame_requests{0};
std::atomic<void (*)()> wake_frame_loop{nullptr};
std::atomic<std::int64_t> progress_requests{0};

void request_frames_from_worker() {
    frame_requests.fetch_add(1);
    if (auto wake = wake_frame_loop.load()) {
        wake();
    }
}

void request_progress_frame() {
    progress_requests.fetch_add(1);
    if (auto wake = wake_frame_loop.load()) {
        wake();
    }
}

// Even a settled view is drawn until kFramesAfterEvent frames have passed.
bool draw_another_frame(int frames_since_event, bool view_settled) {
    return frames_since_event < kFramesAfterEvent || !view_settled;
}

}  // namespace quorl
