// A plot tab as the main window shows it: view fit, statistics state machine, sidebar,
// status bar and the hover tooltip, driven through Dear ImGui's input queue.
#include <imgui.h>
#include <imgui_internal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "plot/plot.h"
#include "plot/plot_context.h"
#include "support/log_capture.h"
#include "viewer/drawn_images.h"
#include "viewer/frame_requests.h"
#include "viewer/headless_imgui.h"
#include "viewer/held_statistics.h"
#include "viewer/plot_view.h"

namespace quorl {
namespace {

using testing::HeadlessImGui;

std::shared_ptr<Serie> make_serie(const std::string& name, std::size_t n, double dx, double y) {
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = {static_cast<double>(i) * dx, y};
    }
    testing::LogCapture quiet;
    auto serie = std::make_shared<Serie>(name, std::move(points), ImVec4(1, 0, 0, 1));
    return serie;
}

void add(Plot& plot, const std::shared_ptr<Serie>& serie, double y) {
    plot.add_serie(serie, serie->x_ns(0), serie->x_ns(serie->size() - 1), true, y, y);
}

// A plot in a tab of a full-screen window; the text each frame rendered is kept.
class PlotTabTest : public ::testing::Test {
protected:
    PlotTabTest() : context_(qplot::CreateContext()) {}
    ~PlotTabTest() override {
        // A computation in flight reads the plot's series: let it end before the plot goes.
        plot.wait_for_statistics();
        qplot::DestroyContext(context_);
    }

    void frame() {
        draw_data_ = &gui_.frame([this] {
            qplot::SetCurrentContext(context_);
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::LogToBuffer();
            if (ImGui::BeginTabBar("tabs")) {
                plot.draw();
                ImGui::EndTabBar();
            }
            text_ = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
            ImGui::End();
        });
    }
    // Runs frames until the computation in flight has been collected.
    void settle_statistics() {
        for (int i = 0; i < 1000 && plot.stats_running(); ++i) {
            plot.wait_for_statistics();
            frame();
        }
    }
    void press_ctrl_b(ImGuiKey control) {
        auto& io = gui_.io();
        io.AddKeyEvent(control, true);
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
        io.AddKeyEvent(ImGuiKey_B, true);
        frame();
        io.AddKeyEvent(ImGuiKey_B, false);
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
        io.AddKeyEvent(control, false);
        frame();
    }
    void mouse(ImVec2 at) {
        gui_.io().AddMousePosEvent(at.x, at.y);
        frame();
    }
    void button(bool down) {
        gui_.io().AddMouseButtonEvent(0, down);
        frame();
    }
    void wheel(float notches) {
        gui_.io().AddMouseWheelEvent(0, notches);
        frame();
    }
    void double_click(ImVec2 at) {
        auto& io = gui_.io();
        io.AddMousePosEvent(at.x, at.y);
        for (int click = 0; click < 2; ++click) {
            io.AddMouseButtonEvent(0, true);
            frame();
            io.AddMouseButtonEvent(0, false);
            frame();
        }
    }
    // Frames until the plot says another would draw the same picture, as the frame loop
    // runs them once its frames after the last event are used up.
    int frames_until_settled() {
        int frames = 0;
        for (; frames < 100 && !plot.settled(); ++frames) {
            frame();
        }
        return frames;
    }
    // The hover tooltip was drawn in the last frame (not merely laid out).
    static bool tooltip_visible() {
        const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active && !tooltip->Hidden;
    }
    ImVec2 over_plot(float fx, float fy) const {
        const ImVec2 size = HeadlessImGui::kDefaultDisplaySize;
        return {size.x * fx, size.y * fy};
    }

    qplot::Context* context_;
    HeadlessImGui gui_;
    Plot plot{"Times Diff", "jitter (ms)"};
    std::string text_;
    ImDrawData* draw_data_ = nullptr;  // of the last frame
};

TEST(FittedView, FlatCurvesGetOneMillisecondEachWay) {
    const auto view = fitted_view({{0, 10, 4.0, 4.0, true}, {2, 5, 4.0, 4.0, true}});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->x_min, 0);
    EXPECT_EQ(view->x_max, 10);
    EXPECT_EQ(view->y_min, 3.0);
    EXPECT_EQ(view->y_max, 5.0);
}

TEST(FittedView, CoversVisibleCurvesWithAFivePercentMargin) {
    const auto view = fitted_view({{0, 10, 1.0, 3.0, true}, {-5, 100, -50.0, 500.0, false}, {2, 20, 0.0, 2.0, true}});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->x_min, 0);
    EXPECT_EQ(view->x_max, 20);
    EXPECT_DOUBLE_EQ(view->y_min, -0.15);
    EXPECT_DOUBLE_EQ(view->y_max, 3.15);
    EXPECT_FALSE(fitted_view({{0, 10, 1.0, 3.0, false}}));
    EXPECT_FALSE(fitted_view({}));
}

// The worker's wake-up, held until the test has drawn a frame.
std::atomic<bool> g_woken{false};
std::atomic<bool> g_looked{false};
void hold_wake_up() {
    g_woken = true;
    while (!g_looked) {
        std::this_thread::yield();
    }
}

TEST_F(PlotTabTest, TheWorkerWakesTheLoopOnlyWhenItsResultCanBeCollected) {
    add(plot, make_serie("a", 100, 0.01, 1.0), 1.0);
    g_woken = false;
    g_looked = false;
    wake_frame_loop = &hold_wake_up;
    frame();
    ASSERT_TRUE(plot.stats_running());
    while (!g_woken) {
        std::this_thread::yield();
    }
    // A frame that this wake-up causes must find the result.
    frame();
    const bool taken = plot.stats_collected() && !plot.stats_running();
    g_looked = true;
    wake_frame_loop = nullptr;
    EXPECT_TRUE(taken);
}

TEST_F(PlotTabTest, EscapeRefitsToTheVisibleCurvesOnly) {
    add(plot, make_serie("shown", 101, 1.0, 2.0), 2.0);  // x 0 .. 100
    auto hidden = make_serie("hidden", 1001, 1.0, 9.0);  // x 0 .. 1000
    plot.add_serie(hidden, 0, 1'000'000'000'000, false, 9.0, 9.0);
    frame();
    EXPECT_EQ(plot.stats_x_max(), 100.0);
    EXPECT_FALSE(plot.bounds[1].visible) << "the stored visibility hides the item once";
    settle_statistics();
    mouse(over_plot(0.6f, 0.5f));
    wheel(3.0f);
    settle_statistics();
    ASSERT_NE(plot.stats_x_max(), 100.0);
    gui_.io().AddKeyEvent(ImGuiKey_Escape, true);
    frame();
    gui_.io().AddKeyEvent(ImGuiKey_Escape, false);
    settle_statistics();
    EXPECT_EQ(plot.stats_x_min(), 0.0);
    EXPECT_EQ(plot.stats_x_max(), 100.0);
}

TEST_F(PlotTabTest, EmptyPlotShowsNormalAndNoSeriesInTheSidebar) {
    frame();
    EXPECT_NE(text_.find("Status:"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Normal"), std::string::npos);
    press_ctrl_b(ImGuiKey_LeftCtrl);
    EXPECT_TRUE(plot.sidebar_open);
    frame();
    EXPECT_NE(text_.find("No series data available"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, OnlyTheLeftControlKeyTogglesTheSidebar) {
    frame();
    press_ctrl_b(ImGuiKey_RightCtrl);
    EXPECT_FALSE(plot.sidebar_open);
    press_ctrl_b(ImGuiKey_LeftCtrl);
    EXPECT_TRUE(plot.sidebar_open);
    press_ctrl_b(ImGuiKey_LeftCtrl);
    EXPECT_FALSE(plot.sidebar_open);
}

TEST_F(PlotTabTest, BeforeTheFirstResultTheSidebarShowsComputingAndNoCurves) {
    add(plot, make_serie("a", 100, 1.0, 2.0), 2.0);
    plot.sidebar_open = true;
    testing::HeldStatistics computations(plot);
    frame();  // starts the computation for the fitted view, after the sidebar was drawn
    ASSERT_EQ(computations.held(), 1u);
    frame();
    EXPECT_NE(text_.find("Statistics (computing...)"), std::string::npos) << text_;
    EXPECT_EQ(text_.find("> a"), std::string::npos) << text_;
    computations.release();
    frame();  // takes the result in
    frame();
    EXPECT_EQ(text_.find("(computing...)"), std::string::npos) << text_;
    EXPECT_NE(text_.find("> a"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, StatisticsStartForTheFittedViewAndShowInTheSidebar) {
    add(plot, make_serie("a", 100, 1.0, 2.0), 2.0);
    plot.sidebar_open = true;
    frame();
    ASSERT_TRUE(plot.stats_running()) << "the first frame starts a computation for the fitted view";
    EXPECT_EQ(plot.stats_x_min(), 0.0);
    EXPECT_EQ(plot.stats_x_max(), 99.0);
    settle_statistics();
    frame();  // the result taken in one frame shows in the sidebar of the next
    EXPECT_EQ(text_.find("(computing...)"), std::string::npos) << text_;
    EXPECT_NE(text_.find("> a"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Min:     2.000 ms"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Average: 2.000 ms"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Std Dev: 0.000 ns"), std::string::npos) << text_;
    frame();
    EXPECT_FALSE(plot.stats_running()) << "nothing changed, yet a new computation";
}

// With 300 curves in view the pass over their samples for the distribution is nearly all of a
// computation: it runs only while the sidebar shows its figures.
TEST_F(PlotTabTest, TheDistributionIsWorkedOutOnlyWhileTheSidebarShowsIt) {
    add(plot, make_serie("a", 1000, 1.0, 2.0), 2.0);
    {
        testing::HeldStatistics computations(plot);
        frame();
        ASSERT_EQ(computations.held(), 1u);
    }
    frame();  // takes the result in
    const Statistics* entry = plot.stats_for(*plot.series[0]);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->in_view);
    EXPECT_EQ(entry->mean, 2.0);
    EXPECT_EQ(entry->count, 999u) << "the last sample is at the view's right edge";
    EXPECT_FALSE(entry->has_distribution);
    EXPECT_EQ(entry->p50, 0.0);
    EXPECT_TRUE(entry->distribution.empty());
    EXPECT_FALSE(plot.stats_have_distribution());
    frame();
    EXPECT_FALSE(plot.stats_running()) << "nothing changed, yet a new computation";

    // Opening the sidebar starts one for the same view at once; meanwhile the sidebar shows
    // what the result has and keeps the places of the rest.
    const double x_min = plot.stats_x_min();
    const double x_max = plot.stats_x_max();
    testing::HeldStatistics computations(plot);
    press_ctrl_b(ImGuiKey_LeftCtrl);
    ASSERT_EQ(computations.held(), 1u);
    EXPECT_EQ(plot.stats_x_min(), x_min);
    EXPECT_EQ(plot.stats_x_max(), x_max);
    EXPECT_NE(text_.find("Statistics (computing...)"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Samples: 999"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Average: 2.000 ms"), std::string::npos) << text_;
    EXPECT_NE(text_.find("p50:     ..."), std::string::npos) << text_;
    EXPECT_NE(text_.find("p99.99:  ..."), std::string::npos) << text_;
    computations.release();
    frame();  // takes the result in
    frame();
    EXPECT_EQ(text_.find("(computing...)"), std::string::npos) << text_;
    EXPECT_NE(text_.find("p50:     2.000 ms"), std::string::npos) << text_;
    EXPECT_NE(text_.find("p99.99:  2.000 ms"), std::string::npos) << text_;
    EXPECT_TRUE(plot.stats_have_distribution());

    // Closing it again keeps the result, which has more than a closed sidebar needs.
    press_ctrl_b(ImGuiKey_LeftCtrl);
    ASSERT_FALSE(plot.sidebar_open);
    EXPECT_FALSE(plot.stats_running());
    EXPECT_TRUE(plot.stats_have_distribution());
}

TEST_F(PlotTabTest, NoComputationWhileDraggingOneAfterRelease) {
    add(plot, make_serie("a", 1000, 1.0, 2.0), 2.0);
    frame();
    settle_statistics();
    mouse(over_plot(0.6f, 0.5f));
    button(true);
    for (int step = 1; step <= 8; ++step) {
        mouse(over_plot(0.6f - 0.02f * static_cast<float>(step), 0.5f));
        EXPECT_FALSE(plot.stats_running()) << "step " << step;
    }
    button(false);  // the release frame starts one
    EXPECT_TRUE(plot.stats_running());
    settle_statistics();
    EXPECT_GT(plot.stats_x_min(), 0.0) << "the view was panned right";
}

TEST_F(PlotTabTest, WheelZoomStartsAComputationAtOnce) {
    add(plot, make_serie("a", 1000, 1.0, 2.0), 2.0);
    frame();
    settle_statistics();
    mouse(over_plot(0.6f, 0.5f));
    wheel(1.0f);
    EXPECT_TRUE(plot.stats_running());
}

TEST_F(PlotTabTest, LateResultIsShownAndANewComputationFollows) {
    add(plot, make_serie("a", 1000, 1.0, 2.0), 2.0);
    gui_.io().AddMousePosEvent(over_plot(0.6f, 0.5f).x, over_plot(0.6f, 0.5f).y);
    frame();  // starts a computation for the fitted view
    ASSERT_TRUE(plot.stats_running());
    const double first_max = plot.stats_x_max();
    gui_.io().AddMouseWheelEvent(0, 2.0f);  // the view moves on while it runs
    plot.wait_for_statistics();
    frame();  // collects the old result and starts one for the new view in the same frame
    EXPECT_TRUE(plot.stats_running());
    EXPECT_NE(plot.stats_x_max(), first_max);
    ASSERT_NE(plot.stats_for(*plot.series[0]), nullptr);
    EXPECT_TRUE(plot.stats_for(*plot.series[0])->in_view);
}

TEST_F(PlotTabTest, StatisticsStayWithTheirSeriesAcrossAWeightChange) {
    auto low = make_serie("low", 100, 1.0, 1.0);
    auto high = make_serie("high", 100, 1.0, 5.0);
    add(plot, low, 1.0);
    add(plot, high, 5.0);
    frame();
    settle_statistics();
    low->metadata->display_weight = 10;  // the editor's change: low moves behind high
    plot.sort_by_weight();
    ASSERT_EQ(plot.series[0], high);
    EXPECT_EQ(plot.bounds[0].y_min, 5.0);
    ASSERT_NE(plot.stats_for(*high), nullptr);
    EXPECT_EQ(plot.stats_for(*high)->mean, 5.0);
    EXPECT_EQ(plot.stats_for(*low)->mean, 1.0);
    plot.sidebar_open = true;
    frame();
    const auto high_at = text_.find("> high");
    const auto low_at = text_.find("> low");
    ASSERT_NE(high_at, std::string::npos) << text_;
    ASSERT_NE(low_at, std::string::npos) << text_;
    EXPECT_LT(high_at, low_at);
    EXPECT_LT(text_.find("Average: 5.000 ms", high_at), low_at) << text_;
    EXPECT_NE(text_.find("Average: 1.000 ms", low_at), std::string::npos) << text_;
}

TEST_F(PlotTabTest, SeriesAddedAfterAResultIsNotListedUntilComputed) {
    add(plot, make_serie("first", 100, 1.0, 1.0), 1.0);
    frame();
    settle_statistics();
    add(plot, make_serie("later", 100, 1.0, 3.0), 3.0);
    plot.sidebar_open = true;
    frame();
    EXPECT_NE(text_.find("> first"), std::string::npos) << text_;
    EXPECT_EQ(text_.find("> later"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, SeriesSortedInFrontWithoutResultHidesNoOther) {
    add(plot, make_serie("a", 100, 1.0, 1.0), 1.0);
    add(plot, make_serie("b", 100, 1.0, 2.0), 2.0);
    frame();
    settle_statistics();
    auto migrated = make_serie("migrated", 100, 1.0, 3.0);
    migrated->metadata->display_weight = -1;
    add(plot, migrated, 3.0);
    plot.sort_by_weight();
    ASSERT_EQ(plot.series[0], migrated);
    plot.sidebar_open = true;
    frame();
    EXPECT_EQ(text_.find("> migrated"), std::string::npos) << text_;
    EXPECT_NE(text_.find("> a"), std::string::npos) << text_;
    EXPECT_NE(text_.find("> b"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, DownsampledUntilZoomedToFewerSamplesThanColumns) {
    add(plot, make_serie("long", 20001, 0.1, 2.0), 2.0);  // 2000 s: many samples per column
    frame();
    EXPECT_TRUE(plot.downsampled_in_view());
    EXPECT_NE(text_.find("Downsampled"), std::string::npos);
    mouse(over_plot(0.6f, 0.5f));
    for (int i = 0; i < 60 && plot.downsampled_in_view(); ++i) {
        wheel(1.0f);
    }
    EXPECT_FALSE(plot.downsampled_in_view());
    frame();
    EXPECT_NE(text_.find("Normal"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, HoverShowsTheNearestSampleOfTheNearestCurve) {
    auto serie = make_serie("p.t (20240101T000000Z)", 11, 1.0, 2.5);
    serie->metadata->display_name = "renamed";
    add(plot, serie, 2.5);
    frame();
    mouse(over_plot(0.97f, 0.5f));  // far right: the last sample, x = 10
    mouse(over_plot(0.96f, 0.5f));
    EXPECT_NE(text_.find("Serie: renamed"), std::string::npos) << text_;
    EXPECT_NE(text_.find("x: 10.000 s"), std::string::npos) << text_;
    EXPECT_NE(text_.find("y: 2.500 jitter (ms)"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, HoverPicksTheCurveUnderThePointerNotTheFirstAtItsTime) {
    add(plot, make_serie("low", 11, 1.0, 2.0), 2.0);
    add(plot, make_serie("high", 11, 1.0, 10.0), 10.0);
    frame();
    mouse(over_plot(0.5f, 0.16f));  // near the 10 ms line, at the top
    mouse(over_plot(0.5f, 0.15f));
    EXPECT_NE(text_.find("Serie: high"), std::string::npos) << text_;
    mouse(over_plot(0.5f, 0.80f));  // near the 2 ms line, at the bottom
    mouse(over_plot(0.5f, 0.81f));
    EXPECT_NE(text_.find("Serie: low"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, ThePlotSettlesOnlyOnceTheTooltipOfAPointerMoveIsShown) {
    add(plot, make_serie("a", 11, 1.0, 2.5), 2.5);
    frame();
    settle_statistics();
    frames_until_settled();
    ASSERT_TRUE(plot.settled());
    ASSERT_FALSE(tooltip_visible());

    mouse(over_plot(0.5f, 0.5f));  // one event, one frame
    EXPECT_FALSE(plot.settled()) << "the tooltip appeared in this frame";
    frames_until_settled();
    EXPECT_TRUE(tooltip_visible());
    EXPECT_NE(text_.find("Serie: a"), std::string::npos) << text_;

    mouse(over_plot(0.5f, 0.99f));  // below the plot area: the tooltip goes
    frames_until_settled();
    EXPECT_FALSE(tooltip_visible());
}

TEST_F(PlotTabTest, ThePlotSettlesOnlyOnceTheSidebarShowsTheNewResult) {
    add(plot, make_serie("a", 100, 1.0, 2.0), 2.0);
    plot.sidebar_open = true;
    frame();  // starts the computation for the fitted view
    ASSERT_TRUE(plot.stats_running());
    plot.wait_for_statistics();
    EXPECT_FALSE(plot.settled()) << "a finished result waits to be taken in";
    frame();  // takes it in after the sidebar was drawn
    EXPECT_NE(text_.find("(computing...)"), std::string::npos) << text_;
    EXPECT_FALSE(plot.settled());
    frames_until_settled();
    EXPECT_EQ(text_.find("(computing...)"), std::string::npos) << text_;
    EXPECT_NE(text_.find("Min:     2.000 ms"), std::string::npos) << text_;
}

TEST_F(PlotTabTest, AnUnselectedTabCountsAsSettled) {
    add(plot, make_serie("a", 100, 1.0, 2.0), 2.0);
    testing::HeldStatistics computations(plot);
    frame();
    ASSERT_EQ(computations.held(), 1u);
    // Another tab of the bar is selected, from the frame after the one that asks for it.
    auto other_tab_frame = [this] {
        gui_.frame([this] {
            qplot::SetCurrentContext(context_);
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            if (ImGui::BeginTabBar("tabs")) {
                if (ImGui::BeginTabItem("Other", nullptr, ImGuiTabItemFlags_SetSelected)) {
                    ImGui::EndTabItem();
                }
                plot.draw();
                ImGui::EndTabBar();
            }
            ImGui::End();
        });
    };
    other_tab_frame();  // still draws the plot's tab
    other_tab_frame();
    computations.release();  // the result is ready while the tab is not drawn
    other_tab_frame();
    EXPECT_TRUE(plot.stats_running()) << "an unselected tab takes nothing in";
    EXPECT_TRUE(plot.settled()) << "its waiting result changes nothing on screen";
    // The tab is selected again once "Other" is gone, and takes the result in.
    for (int i = 0; i < 3 && plot.stats_running(); ++i) {
        frame();
    }
    EXPECT_FALSE(plot.stats_running());
    EXPECT_FALSE(plot.settled()) << "the result taken in shows in the next frame";
}

TEST_F(PlotTabTest, DoubleClickFitsTheWholeRecordingAsEscapeDoes) {
    add(plot, make_serie("a", 101, 1.0, 2.0), 2.0);  // x 0 .. 100
    frame();
    settle_statistics();
    mouse(over_plot(0.6f, 0.5f));
    wheel(3.0f);
    settle_statistics();
    ASSERT_GT(plot.stats_x_min(), 1.0);
    ASSERT_LT(plot.stats_x_max(), 99.0);
    double_click(over_plot(0.6f, 0.5f));
    frame();
    settle_statistics();
    EXPECT_EQ(plot.stats_x_min(), 0.0);
    EXPECT_EQ(plot.stats_x_max(), 100.0);
}

TEST_F(PlotTabTest, CurvesAddedLaterRefitTheViewUntilTheUserMovesIt) {
    add(plot, make_serie("a", 11, 1.0, 2.0), 2.0);  // x 0 .. 10
    frame();
    settle_statistics();
    ASSERT_EQ(plot.stats_x_max(), 10.0);
    // A file that finishes loading after the first frame is not cut off.
    add(plot, make_serie("b", 101, 1.0, 2.0), 2.0);  // x 0 .. 100
    frame();
    settle_statistics();
    EXPECT_EQ(plot.stats_x_max(), 100.0);

    mouse(over_plot(0.6f, 0.5f));
    wheel(3.0f);
    settle_statistics();
    const double zoomed_min = plot.stats_x_min();
    const double zoomed_max = plot.stats_x_max();
    add(plot, make_serie("c", 1001, 1.0, 2.0), 2.0);  // x 0 .. 1000
    frame();
    settle_statistics();
    EXPECT_EQ(plot.stats_x_min(), zoomed_min) << "the view the user chose stays";
    EXPECT_EQ(plot.stats_x_max(), zoomed_max);
}

// The sidebar's child window, drawn in the last frame.
const ImGuiWindow* sidebar_window() {
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).find("/Sidebar_") != std::string_view::npos && window->Active) {
            return window;
        }
    }
    return nullptr;
}

TEST_F(PlotTabTest, TheSplitterKeepsSidebarAndPlotVisibleWhereverItIsDragged) {
    add(plot, make_serie("a", 101, 1.0, 2.0), 2.0);
    plot.sidebar_open = true;
    frame();
    const float full_width = HeadlessImGui::kDefaultDisplaySize.x;
    for (const float target : {-200.0f, 0.0f, full_width, full_width + 200.0f}) {
        SCOPED_TRACE(target);
        const ImGuiWindow* sidebar = sidebar_window();
        ASSERT_NE(sidebar, nullptr);
        // The splitter button stands right of the sidebar.
        const ImVec2 grip(sidebar->Rect().Max.x + 14.0f, sidebar->Rect().GetCenter().y);
        mouse(grip);
        button(true);
        for (int step = 1; step <= 10; ++step) {
            mouse(ImVec2(grip.x + (target - grip.x) * static_cast<float>(step) / 10.0f, grip.y));
        }
        button(false);
        frame();
        ASSERT_TRUE(plot.sidebar_open) << "a drag does not close it";
        sidebar = sidebar_window();
        ASSERT_NE(sidebar, nullptr);
        EXPECT_GE(sidebar->Size.x, 80.0f);
        EXPECT_LE(sidebar->Size.x, full_width * 2.0f / 3.0f);
    }
}

// The plot's legend as the plotting layer drew it in the last frame.
const qplot::PlotState& drawn_plot(qplot::Context* context) {
    EXPECT_EQ(context->plots.size(), 1u);
    return context->plots.begin()->second;
}

std::vector<std::string> legend_labels(const qplot::PlotState& plot) {
    std::vector<std::string> labels;
    for (const qplot::LegendEntry& entry : plot.legend) {
        labels.emplace_back(plot.legend_labels.data() + entry.label_offset);
    }
    return labels;
}

TEST_F(PlotTabTest, AThousandCurvesKeepALegendInsideThePlotThatTheWheelScrolls) {
    for (int i = 0; i < 1000; ++i) {
        add(plot, make_serie("curve " + std::to_string(i), 3, 1.0, 2.0), 2.0);
    }
    frame();
    settle_statistics();
    const qplot::PlotState& drawn = drawn_plot(context_);
    ASSERT_TRUE(drawn.plot_rect.Contains(drawn.legend_rect)) << "the legend stays inside the plot area";
    EXPECT_LE(drawn.legend_rect.GetWidth(), drawn.plot_rect.GetWidth() / 3.0f + 1.0f);
    EXPECT_EQ(drawn.legend_first_row, 0);

    const double x_min = plot.stats_x_min();
    const double x_max = plot.stats_x_max();
    mouse(drawn.legend_rect.GetCenter());
    wheel(-2.0f);  // towards the later rows
    frame();
    EXPECT_GT(drawn.legend_first_row, 0);
    settle_statistics();
    EXPECT_EQ(plot.stats_x_min(), x_min) << "the wheel over the legend does not zoom";
    EXPECT_EQ(plot.stats_x_max(), x_max);
}

TEST_F(PlotTabTest, TheFilterListsMatchingCurvesOnlyAndAllCurvesStayDrawn) {
    for (const char* name : {"Axis X", "axis y", "spindle"}) {
        add(plot, make_serie(name, 11, 1.0, 2.0), 2.0);
    }
    std::snprintf(plot.legend_filter.data(), plot.legend_filter.size(), "AXIS");
    frame();
    frame();
    EXPECT_EQ(legend_labels(drawn_plot(context_)), (std::vector<std::string>{"Axis X", "axis y"}));
    for (const SerieBounds& bound : plot.bounds) {
        EXPECT_TRUE(bound.visible);
    }
}

TEST_F(PlotTabTest, ShowOnlyThisHidesTheOthersAndShowAllBringsThemBack) {
    for (const char* name : {"a", "b", "c"}) {
        add(plot, make_serie(name, 11, 1.0, 2.0), 2.0);
    }
    frame();
    // Right-clicks legend row `row` and picks `choice` in its popup.
    const auto choose = [this](int row, const char* choice) {
        const qplot::PlotState& drawn = drawn_plot(context_);
        const float height = drawn.legend_rect.GetHeight() / 3.0f;
        mouse(ImVec2(drawn.legend_rect.GetCenter().x, drawn.legend_rect.Min.y + height * (static_cast<float>(row) + 0.5f)));
        gui_.io().AddMouseButtonEvent(1, true);
        frame();
        gui_.io().AddMouseButtonEvent(1, false);
        frame();
        ImGui::SetCurrentContext(gui_.context());
        const auto& popups = ImGui::GetCurrentContext()->OpenPopupStack;
        ASSERT_FALSE(popups.empty()) << "the row's popup opened";
        ASSERT_NE(popups.back().Window, nullptr);
        ImGui::ActivateItemByID(ImHashStr(choice, 0, popups.back().Window->ID));
        frame();
        frame();
    };
    const auto visible = [this] {
        std::vector<bool> flags;
        for (const SerieBounds& bound : plot.bounds) {
            flags.push_back(bound.visible);
        }
        return flags;
    };
    choose(1, "Show only this");
    EXPECT_EQ(visible(), (std::vector<bool>{false, true, false}));
    choose(0, "Show all");
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true}));
}

// Checks the last frame's picture of `serie` (the plot's only curve, painted as an image):
// every sample in view is painted where it lies, give or take a pixel, and no pixel is painted
// more than a pixel away from the lines between consecutive samples.
void expect_painted_exactly(const Serie& serie, const qplot::PlotState& drawn,
                            const testing::DrawnImage& image) {
    ASSERT_NE(image.texture, nullptr);
    const int width = image.texture->Width;
    const int height = image.texture->Height;
    // Per image column, the rows that the line between consecutive samples may cross there.
    std::vector<int> lowest(static_cast<std::size_t>(width), height);
    std::vector<int> highest(static_cast<std::size_t>(width), -1);
    const auto painted = [&](int column, int row) {
        for (int k = column - 1; k <= column + 1; ++k) {
            for (int r = row - 1; r <= row + 1; ++r) {
                if (image.texel(k, r) != 0) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto image_row = [&](float y) {
        return std::clamp(static_cast<int>(std::floor(y - image.min.y)), -1, height);
    };
    for (std::size_t i = 0; i < serie.size(); ++i) {
        const Point p = serie.point(i);
        const ImVec2 at = drawn.transform.to_pixels(p.x, p.y);
        if (i + 1 < serie.size()) {
            const Point next_point = serie.point(i + 1);
            const ImVec2 next = drawn.transform.to_pixels(next_point.x, next_point.y);
            const int from = std::max(static_cast<int>(std::floor(at.x - image.min.x)), 0);
            const int to = std::min(static_cast<int>(std::floor(next.x - image.min.x)), width - 1);
            for (int column = from; column <= to; ++column) {
                auto& low = lowest[static_cast<std::size_t>(column)];
                auto& high = highest[static_cast<std::size_t>(column)];
                low = std::min({low, image_row(at.y), image_row(next.y)});
                high = std::max({high, image_row(at.y), image_row(next.y)});
            }
        }
        if (at.x < drawn.plot_rect.Min.x || at.x >= drawn.plot_rect.Max.x) {
            continue;  // out of view: the edge's part of a pixel beyond it is clipped
        }
        const int column = static_cast<int>(std::floor(at.x - image.min.x));
        const int row = static_cast<int>(std::floor(at.y - image.min.y));
        if (row >= 0 && row < height) {
            ASSERT_TRUE(painted(column, row))
                << "sample " << i << " (" << p.y << " ms) at column " << column;
        }
    }
    for (int column = 1; column + 1 < width; ++column) {
        int low = height;
        int high = -1;
        for (int k = column - 1; k <= column + 1; ++k) {
            low = std::min(low, lowest[static_cast<std::size_t>(k)]);
            high = std::max(high, highest[static_cast<std::size_t>(k)]);
        }
        for (int row = 0; row < height; ++row) {
            if (image.texel(column, row) != 0) {
                ASSERT_TRUE(row >= low - 1 && row <= high + 1)
                    << "column " << column << ", row " << row;
            }
        }
    }
}

TEST_F(PlotTabTest, EverySampleIsPaintedAtEveryZoomTheLongCycleToo) {
    // 100 000 cycles of 1 ms +- 20 us and one of 50 ms.
    auto table = std::make_shared<CycleTable>();
    const std::size_t spike = 61'234;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < 100'000; ++i) {
        table->starts.push_back(start);
        start +=
            i == spike ? 50'000'000 : 980'000 + static_cast<std::int64_t>(i * 7919 % 41) * 1000;
    }
    std::shared_ptr<Serie> serie;
    {
        testing::LogCapture quiet;
        serie = Serie::jitter("loop", table, ImVec4(1, 0, 0, 1));
    }
    ASSERT_DOUBLE_EQ(serie->point(spike).y, 50.0);
    plot.add_serie(serie, serie->x_ns(0), serie->x_ns(serie->size() - 1), true, 0.98, 50.0);
    frame();
    frame();
    const qplot::PlotState& drawn = drawn_plot(context_);
    const auto image = [this] {
        const auto images = testing::drawn_images(*draw_data_);
        EXPECT_EQ(images.size(), 1u);
        return images.empty() ? testing::DrawnImage{} : images.front();
    };
    const ImU32 red = IM_COL32(255, 0, 0, 255);
    {
        SCOPED_TRACE("the whole recording");
        expect_painted_exactly(*serie, drawn, image());
        const ImVec2 top = drawn.transform.to_pixels(serie->point(spike).x, 49.0);
        EXPECT_EQ(image().at(top), red);
    }

    // Zoomed in on the long cycle until few samples are left: then a polyline, no image.
    const double spike_x = serie->point(spike).x;
    int zooms = 0;
    while (!testing::drawn_images(*draw_data_).empty() && zooms < 60) {
        // Over the time axis: the wheel zooms time only, every value stays in view.
        mouse(ImVec2(drawn.transform.x_to_pixel(spike_x), drawn.x_axis_rect.GetCenter().y));
        wheel(1.0f);
        ++zooms;
        const auto images = testing::drawn_images(*draw_data_);
        if (!images.empty()) {
            SCOPED_TRACE("after " + std::to_string(zooms) + " wheel steps");
            expect_painted_exactly(*serie, drawn, images.front());
        }
    }
    EXPECT_GT(zooms, 10);
    const qplot::Range shown = drawn.axes[qplot::Axis_X1].range;
    EXPECT_LT(shown.Size(), 1.0);
    EXPECT_GT(shown.Size(), 0.1)
        << "dense curves stay one image until there are fewer points than columns";
    int red_vertices = 0;
    for (const ImDrawList* list : draw_data_->CmdLists) {
        for (const ImDrawVert& v : list->VtxBuffer) {
            red_vertices += v.col == red ? 1 : 0;
        }
    }
    EXPECT_GT(red_vertices, 0) << "a polyline in the curve's colour";

    // A narrower plot gets an image of its own size; the old texture is given back.
    for (int i = 0; i < 30; ++i) {
        wheel(-1.0f);
    }
    const int destroyed = gui_.textures_destroyed();
    press_ctrl_b(ImGuiKey_LeftCtrl);
    frame();
    frame();
    EXPECT_GT(gui_.textures_destroyed(), destroyed);
    const testing::DrawnImage narrower = image();
    ASSERT_NE(narrower.texture, nullptr);
    EXPECT_NEAR(static_cast<float>(narrower.texture->Width), drawn.plot_rect.GetWidth(), 1.0f);
    expect_painted_exactly(*serie, drawn, narrower);
}

}  // namespace
}  // namespace quorl
