// The frame loop's decision after each frame: draw another one or wait for the next event.
#include <gtest/gtest.h>

#include "viewer/frame_requests.h"

namespace quorl {
namespace {

struct FrameDecision {
    int frames_since_event;
    bool view_settled;
    bool draws;
};

TEST(DrawAnotherFrame, CountsFramesAfterAnEventThenWaitsForTheViewToSettle) {
    const FrameDecision cases[] = {
        // Right after an event, however long those frames take.
        {0, true, true},
        {1, true, true},
        {kFramesAfterEvent - 1, true, true},
        {0, false, true},
        // Past them only an unsettled view asks for more.
        {kFramesAfterEvent, false, true},
        {kFramesAfterEvent + 50, false, true},
        {kFramesAfterEvent, true, false},
        {kFramesAfterEvent + 50, true, false},
    };
    for (const FrameDecision& c : cases) {
        EXPECT_EQ(draw_another_frame(c.frames_since_event, c.view_settled), c.draws)
            << "frames since event " << c.frames_since_event << ", settled " << c.view_settled;
    }
}

TEST(DrawAnotherFrame, AnEventBringsAtLeastTwoFramesForATooltipToAppear) {
    // A window that appears is laid out in its first frame and drawn from its second.
    EXPECT_GE(kFramesAfterEvent, 2);
}

}  // namespace
}  // namespace quorl
