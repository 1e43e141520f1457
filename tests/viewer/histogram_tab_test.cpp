// The Histogram tab beside the two plot tabs, and the plots' hover that lists every curve at
// the pointer's time, driven through Dear ImGui's input queue.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <string>

#include "plot/plot.h"
#include "plot/plot_context.h"
#include "support/log_capture.h"
#include "viewer/headless_imgui.h"
#include "viewer/held_statistics.h"
#include "viewer/histogram_view.h"
#include "viewer/plot_view.h"

namespace quorl {
namespace {

using testing::HeadlessImGui;

// The capture lives until the return, so it spans the construction of the serie. The points are
// taken by value and moved on, so a caller passing a named vector keeps its own copy.
std::shared_ptr<Serie> make_serie(const std::string& name, std::vector<Point> points) {
    testing::LogCapture quiet;
    auto serie = std::make_shared<Serie>(name, std::move(points), ImVec4(1, 0, 0, 1));
    return serie;
}

// The serie needs at least one sample: the y range starts from point 0, and size() - 1 would wrap
// around for an empty one. The time range is read from the first and last samples, so the points
// must be in time order. Visible curves are the default; tests pass false for one hidden from the
// start.
void add(Plot& plot, const std::shared_ptr<Serie>& serie, bool visible = true) {
    double y_min = serie->point(0).y;
    double y_max = y_min;
    for (std::size_t i = 0; i < serie->size(); ++i) {
        y_min = std::min(y_min, serie->point(i).y);
        y_max = std::max(y_max, serie->point(i).y);
    }
    plot.add_serie(serie, serie->x_ns(0), serie->x_ns(serie->size() - 1), visible, y_min, y_max);
}

// Values around 2^20 ns, a bar boundary for every power-of-two width up to it: one
// nanosecond to either side lands in different bars.
constexpr double kEdgeValues[] = {1.048575, 1.048576, 1.048577, 1.0, 1.25, 1.5};

// "a": a sample a second from 0 to 299 s, cycling through kEdgeValues. "b": from 100.5 s to
// 399.5 s, 3.0 to 3.4 ms. A zoom in the middle cuts both.
std::vector<Point> curve_a() {
    std::vector<Point> points;
    // 300 samples over six values make 50 of each, the count that the hover test looks for.
    for (int i = 0; i < 300; ++i) {
        points.push_back({static_cast<double>(i), kEdgeValues[i % 6]});
    }
    return points;
}
std::vector<Point> curve_b() {
    std::vector<Point> points;
    for (int i = 0; i < 300; ++i) {
        // The times end at 100.5 + 299 = 399.5 s, which is also the right end of the fitted view
        // when both curves are shown. The half second keeps these times apart from those of
        // curve_a.
        points.push_back({100.5 + i, 3.0 + 0.1 * (i % 5)});
    }
    return points;
}

// The three doubles are in the argument order of histogram_bar_width_ns. largest_ns is the largest
// value to be shown, which sets the narrowest bar allowed: a bar cannot split a bucket.
struct WidthCase {
    const char* what;
    double span_ns;
    double pixels;
    double largest_ns;
    std::int64_t width_ns;
};

TEST(HistogramBarWidth, APowerOfTwoForAboutOneBarPerFourPixelsNoNarrowerThanTheBuckets) {
    // The first case works out as 1e6 / 1000 * 4 = 4000 ns, and the next power of two is 4096. The
    // second would give 40 ns and so 64, but the buckets are wider and win. With zero pixels the
    // bar must cover the whole span: 2^39 is below 1e12, so 2^40 is the first that does.
    const WidthCase cases[] = {
        {"1 ms on 1000 px: 4 us, up to a power of two", 1e6, 1000, 1e6, 4096},
        {"10 us on 1000 px: the 512 ns buckets at 1 ms", 1e4, 1000, 1e6, 512},
        {"below 2048 ns the buckets are 1 ns", 100, 1000, 1000, 1},
        {"no room: one bar", 1e12, 0, 1e6, std::int64_t{1} << 40},
        {"a span that is no number", std::nan(""), 1000, 0, 1},
    };
    for (const WidthCase& c : cases) {
        EXPECT_EQ(histogram_bar_width_ns(c.span_ns, c.pixels, c.largest_ns), c.width_ns) << c.what;
    }
}

// The two plot tabs and the Histogram tab in a full-screen window.
class HistogramTabTest : public ::testing::Test {
  protected:
    // context_ is declared before gui_, so the plotting context is created before the Dear ImGui
    // context exists.
    HistogramTabTest() : context_(qplot::CreateContext()) {}
    ~HistogramTabTest() override {
        // A computation may still be running when a test ends. This body runs before the members
        // are destroyed, so waiting here means both plots are still alive when their computations
        // finish.
        for (Plot* plot : {&diff, &up}) {
            plot->wait_for_statistics();
        }
        qplot::DestroyContext(context_);
    }

    void frame() {
        gui_.frame([this] {
            // The current plotting context is set in every frame because other code may have made
            // a different one current, while histogram_plot() and the tests read their state from
            // context_.
            qplot::SetCurrentContext(context_);
            // The window fills the display at the origin, so the positions from over_plot() are
            // both screen and window positions.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            // Text drawn from here to LogFinish is collected, including that of tooltips opened by
            // the tabs. This is how the tests read what is on screen.
            ImGui::LogToBuffer();
            if (ImGui::BeginTabBar("tabs")) {
                diff.draw();
                up.draw();
                // The histogram comes after both plots, so it sees any change they made to their
                // view or curves earlier in the same frame.
                histogram.draw(diff, up);
                ImGui::EndTabBar();
            }
            // The copy must come before LogFinish, which clears the buffer. Each frame replaces
            // text_, so a test sees the text of the latest frame alone.
            text_ = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
            ImGui::End();
        });
    }
    void mouse(ImVec2 at) {
        gui_.io().AddMousePosEvent(at.x, at.y);
        frame();
    }
    // The wheel acts on whatever is under the pointer, so call mouse() first to place it over the
    // plot.
    void wheel(float notches) {
        gui_.io().AddMouseWheelEvent(0, notches);
        frame();
    }
    void click(ImVec2 at) {
        // The pointer moves in a frame of its own, so the target is already hovered when the
        // button goes down. Press and release then take one frame each, as a widget that acts on
        // release must have seen the press.
        mouse(at);
        gui_.io().AddMouseButtonEvent(0, true);
        frame();
        gui_.io().AddMouseButtonEvent(0, false);
        frame();
    }
    void click_tab(const char* label) {
        frame();  // a new tab bar lays its tabs out in its second frame
        ImGui::SetCurrentContext(gui_.context());
        // The ids are chained as Dear ImGui builds them: the window's id seeds the tab bar's,
        // which in turn seeds each tab's. The names "main" and "tabs" must match those in frame(),
        // or the lookup finds nothing.
        const ImGuiID bar_id = ImHashStr("tabs", 0, ImHashStr("main"));
        ImGuiTabBar* bar = ImGui::GetCurrentContext()->TabBars.GetByKey(bar_id);
        // A failed ASSERT leaves this helper but not the calling test, which carries on with the
        // old tab still selected.
        ASSERT_NE(bar, nullptr);
        const ImGuiTabItem* tab = ImGui::TabBarFindTabByID(bar, ImHashStr(label, 0, bar->ID));
        ASSERT_NE(tab, nullptr) << label;
        // A tab's offset is counted from the left edge of the bar, so adding half its width aims
        // at its middle.
        click(ImVec2(bar->BarRect.Min.x + tab->Offset + 0.5f * tab->Width,
                     bar->BarRect.GetCenter().y));
        // A click selects the tab at the bar's next layout, not at once. This frame makes sure
        // that text_ and the views come from the new tab.
        frame();
    }
    // Runs frames until no computation is in flight for either plot.
    void settle() {
        // A frame can start a new computation after an earlier one ends, for example when the view
        // has changed meanwhile, so waiting once is not enough. The limit of 1000 rounds keeps a
        // view that restarts forever from hanging the test; settle() then returns without
        // reporting a failure.
        for (int i = 0; i < 1000 && (diff.stats_running() || up.stats_running()); ++i) {
            for (Plot* plot : {&diff, &up}) {
                plot->wait_for_statistics();
            }
            frame();
        }
        // One more frame, so that the text and the drawn curves reflect the final results even if
        // the loop never ran.
        frame();
    }
    ImVec2 over_plot(float fx, float fy) const {
        // The fractions are of the whole display, not of the plot's own area: 0.5, 0.5 is the
        // pixel 640, 400. gui_ is built with this default size, so both must change together.
        const ImVec2 size = HeadlessImGui::kDefaultDisplaySize;
        return {size.x * fx, size.y * fy};
    }
    // The plotting layer's state of the histogram: the plot with a log axis.
    const qplot::PlotState* histogram_plot() const {
        // Null means no log-scaled plot exists, which the message tests rely on. A second match is
        // reported as a failure, but the search goes on and the last match is returned.
        const qplot::PlotState* found = nullptr;
        for (const auto& [id, state] : context_->plots) {
            if (state.axes[qplot::Axis_Y1].scale == qplot::Scale_Log10) {
                EXPECT_EQ(found, nullptr) << "one histogram plot";
                found = &state;
            }
        }
        return found;
    }

    // The bars of the samples of `serie` in [x_min, x_max) s, counted one by one.
    static std::vector<HistogramBar> brute_force_bars(const Serie& serie, double x_min,
                                                      double x_max, std::int64_t width_ns) {
        // An ordered map gives the bars by rising left edge and holds no empty bars, the form that
        // the comparison with the histogram's bars expects.
        std::map<std::int64_t, std::uint64_t> counts;
        for (std::size_t i = 0; i < serie.size(); ++i) {
            // The right end is left out: in the fitted view that ends at 399.5 s, the last sample
            // of "b" lies exactly there and is not counted.
            if (serie.point(i).x >= x_min && serie.point(i).x < x_max) {
                const std::int64_t y = serie.y_ns(i);
                // Integer division rounds toward zero, so a negative remainder needs one step
                // further down to reach the bar's left edge: with width 4, -5 gives -1 - 1 = -2
                // and the edge -8. For a positive value, 1048575 with width 4096 gives 255 and the
                // edge 1044480.
                ++counts[(y / width_ns - (y % width_ns < 0 ? 1 : 0)) * width_ns];
            }
        }
        std::vector<HistogramBar> bars;
        for (const auto& [left, count] : counts) {
            bars.push_back({left, count});
        }
        return bars;
    }
    // Every curve the histogram drew has exactly the brute-force bars of `plot`'s view.
    void expect_bars_of_the_view(const Plot& plot, std::size_t curves) {
        // The histogram's message is printed on failure because it tells why nothing was drawn. A
        // failed ASSERT ends this helper, not the test that called it.
        ASSERT_EQ(histogram.drawn().size(), curves) << histogram.message();
        ASSERT_GT(histogram.bar_width_ns(), 0);
        for (const HistogramView::DrawnCurve& curve : histogram.drawn()) {
            SCOPED_TRACE(curve.serie->name);
            // The width comes from the histogram itself, so this checks the counts and edges for
            // that width; the choice of width is covered by the HistogramBarWidth test.
            const auto expected = brute_force_bars(*curve.serie, plot.stats_x_min(),
                                                   plot.stats_x_max(), histogram.bar_width_ns());
            // Without this check, two empty lists would compare equal and the test would pass
            // without counting a sample.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(*curve.bars, expected);
        }
    }

    // Owned by the fixture and freed in its destructor.
    qplot::Context* context_;
    HeadlessImGui gui_;
    // The first string is also the tab label that click_tab() looks up, and the second is the unit
    // text that the hover listing shows after a value.
    Plot diff{"Times Diff", "jitter (ms)"};
    Plot up{"Times Up", "up time (ms)"};
    HistogramView histogram;
    std::string text_;
};

TEST_F(HistogramTabTest, CountsAreTheSamplesInThePlotsViewAndFollowItsZoom) {
    add(diff, make_serie("a", curve_a()));
    add(diff, make_serie("b", curve_b()));
    frame();
    settle();
    click_tab("Histogram");
    settle();
    ASSERT_TRUE(histogram.message().empty()) << histogram.message();
    // The fitted view joins both curves: "a" starts at 0 s and "b" ends at 399.5 s.
    EXPECT_EQ(diff.stats_x_min(), 0.0);
    EXPECT_EQ(diff.stats_x_max(), 399.5);
    expect_bars_of_the_view(diff, 2);
    // The edge values fall into three bars, not two: the bars hold whole buckets.
    EXPECT_LE(histogram.bar_width_ns(), 1 << 20);

    // The plot has to be the shown tab again for the wheel to reach it.
    click_tab("Times Diff");
    mouse(over_plot(0.5f, 0.5f));
    wheel(6.0f);
    settle();
    const double zoomed_min = diff.stats_x_min();
    const double zoomed_max = diff.stats_x_max();
    // Both curves must lose samples to the zoom. Otherwise a histogram that counted whole curves
    // could still match the brute-force bars.
    ASSERT_GT(zoomed_min, 100.5) << "the zoom cuts b at its start";
    ASSERT_LT(zoomed_max, 299.0) << "and a at its end";
    click_tab("Histogram");
    settle();
    EXPECT_EQ(diff.stats_x_min(), zoomed_min)
        << "the histogram shows the plot's view, it does not change it";
    expect_bars_of_the_view(diff, 2);
    EXPECT_NE(text_.find("(bars "), std::string::npos) << text_;

    // Counts on a log scale, from below 1 to above the tallest bar.
    const qplot::PlotState* drawn = histogram_plot();
    ASSERT_NE(drawn, nullptr);
    std::uint64_t tallest = 0;
    for (const HistogramView::DrawnCurve& curve : histogram.drawn()) {
        for (const HistogramBar& bar : *curve.bars) {
            tallest = std::max(tallest, bar.count);
        }
    }
    // On a log axis a bar's height starts from the lower limit, so a count of 1 would have no
    // height if the axis began at 1.
    EXPECT_LT(drawn->axes[qplot::Axis_Y1].range.Min, 1.0);
    EXPECT_GT(drawn->axes[qplot::Axis_Y1].range.Max, static_cast<double>(tallest));
}

TEST_F(HistogramTabTest, HoverShowsTheBarUnderThePointerAndEachCurvesCountInIt) {
    add(diff, make_serie("a", curve_a()));
    add(diff, make_serie("b", curve_b()));
    frame();
    settle();
    click_tab("Histogram");
    settle();
    const qplot::PlotState* drawn = histogram_plot();
    ASSERT_NE(drawn, nullptr);
    // a holds each of its six values 50 times; b none near 1.25 ms.
    const ImVec2 at(drawn->transform.x_to_pixel(1.25), drawn->plot_rect.GetCenter().y);
    // The second frame at the same spot gives the hover time to appear before its text is read.
    mouse(at);
    mouse(at);
    EXPECT_NE(text_.find(" to "), std::string::npos) << text_;
    // The line breaks on both sides keep a longer count, such as 500, or a name that ends in "a"
    // from matching.
    EXPECT_NE(text_.find("\na 50\n"), std::string::npos) << text_;
    EXPECT_NE(text_.find("\nb 0"), std::string::npos) << text_;
}

TEST_F(HistogramTabTest, ACurveHiddenInThePlotIsNotDrawnAndTheLegendHidesItInThePlot) {
    auto a = make_serie("a", curve_a());
    auto b = make_serie("b", curve_b());
    add(diff, a);
    add(diff, b, false);
    frame();
    settle();
    click_tab("Histogram");
    settle();
    ASSERT_EQ(histogram.drawn().size(), 1u);
    EXPECT_EQ(histogram.drawn()[0].serie, a.get());
    const qplot::PlotState* drawn = histogram_plot();
    ASSERT_NE(drawn, nullptr);
    ASSERT_EQ(drawn->legend.size(), 2u) << "both listed, as in the plot's legend";
    EXPECT_FALSE(drawn->legend[1].item->Show);

    // A click on "a" in the histogram's legend hides it here and in the plot.
    const ImRect legend = drawn->legend_rect;
    // The legend has two rows of equal height, so a quarter of the way down is the middle of the
    // first row, which is "a".
    click(ImVec2(legend.GetCenter().x, legend.Min.y + legend.GetHeight() * 0.25f));
    frame();
    EXPECT_FALSE(diff.bounds[0].visible);
    EXPECT_TRUE(histogram.drawn().empty());
    EXPECT_EQ(histogram.message(), "No visible curve: show one in the plot's legend");
    // The plot's own legend item can take over the new visibility once its tab is drawn again.
    click_tab("Times Diff");
    const auto& items = context_->plots;
    bool found = false;
    for (const auto& [id, state] : items) {
        for (const auto& [item_id, item] : state.items) {
            // The histogram has an item for the same curve, so the linear axis picks out the
            // plot's. An item's id is its label hashed with the plot's id as the seed.
            if (state.axes[qplot::Axis_Y1].scale == qplot::Scale_Linear &&
                item_id == ImHashStr(a->item_label().c_str(), 0, state.id)) {
                EXPECT_FALSE(item.Show) << "the plot's legend shows it hidden";
                found = true;
            }
        }
    }
    // Without a match the loop would check nothing and pass.
    EXPECT_TRUE(found);
}

TEST_F(HistogramTabTest, AZoomWhoseComputationWasHeldBackIsComputedByTheHistogram) {
    add(diff, make_serie("a", curve_a()));
    // Installed before the first frame, so that even the computation for the fitted view is held.
    testing::HeldStatistics computations(diff);
    frame();  // a computation for the fitted view, in flight: the zoom starts none
    ASSERT_EQ(computations.held(), 1u);
    const double fitted_max = diff.stats_x_max();
    mouse(over_plot(0.5f, 0.5f));
    wheel(6.0f);
    // The statistics still describe the fitted view, since the result for it has not been released
    // and the zoom has not been computed.
    EXPECT_EQ(diff.stats_x_max(), fitted_max);
    click_tab("Histogram");
    EXPECT_EQ(diff.stats_x_max(), fitted_max);
    EXPECT_NE(text_.find("Computing the distribution of the view..."), std::string::npos) << text_;
    // From here on computations run as soon as they start, so settle() can finish the one for the
    // zoomed view too.
    computations.release();
    settle();
    EXPECT_LT(diff.stats_x_max(), fitted_max) << "the histogram started one for the zoomed view";
    expect_bars_of_the_view(diff, 1);
}

TEST_F(HistogramTabTest, AResultWithoutTheDistributionIsComputedAgainForTheSameView) {
    add(diff, make_serie("a", curve_a()));
    frame();  // the plot's tab, sidebar closed: the summary only
    settle();
    ASSERT_TRUE(diff.stats_collected());
    ASSERT_FALSE(diff.stats_have_distribution());
    const double x_max = diff.stats_x_max();
    // Installed after the summary is complete, so the one computation held below can only be the
    // histogram's request.
    testing::HeldStatistics computations(diff);
    click_tab("Histogram");
    ASSERT_EQ(computations.held(), 1u);
    EXPECT_EQ(diff.stats_x_max(), x_max);
    EXPECT_NE(text_.find("Computing the distribution of the view..."), std::string::npos) << text_;
    EXPECT_EQ(text_.find("over the plot's view"), std::string::npos) << text_;
    computations.release();
    settle();
    EXPECT_NE(text_.find("over the plot's view"), std::string::npos) << text_;
    expect_bars_of_the_view(diff, 1);
}

TEST_F(HistogramTabTest, TheSelectorShowsTheUpTimePlotsCurves) {
    auto jitter = make_serie("jitter", curve_a());
    auto up_time = make_serie("up", curve_b());
    add(diff, jitter);
    add(up, up_time);
    frame();
    click_tab("Histogram");
    settle();
    ASSERT_EQ(histogram.drawn().size(), 1u);
    EXPECT_EQ(histogram.drawn()[0].serie, jitter.get());
    EXPECT_FALSE(up.stats_collected()) << "the Times Up tab was never shown";

    // Set directly, without a click on the selector, so this covers the effect of the choice and
    // not the widget.
    histogram.source = HistogramView::Source::UpTime;
    frame();
    settle();
    ASSERT_EQ(histogram.drawn().size(), 1u) << histogram.message();
    EXPECT_EQ(histogram.drawn()[0].serie, up_time.get());
    EXPECT_EQ(up.stats_x_min(), 100.5)
        << "the up-time plot's fitted view, before it was ever drawn";
    EXPECT_EQ(up.stats_x_max(), 399.5);
    expect_bars_of_the_view(up, 1);
}

struct MessageCase {
    const char* what;
    int curves;  // 0: none; 1: one, hidden
    const char* message;
};

class HistogramMessage : public HistogramTabTest,
                         public ::testing::WithParamInterface<MessageCase> {};

TEST_P(HistogramMessage, ShowsAMessageInsteadOfEmptyAxes) {
    const MessageCase& c = GetParam();
    if (c.curves > 0) {
        // A hidden curve still counts as loaded, which is what separates the two messages.
        add(diff, make_serie("a", curve_a()), false);
    }
    frame();
    click_tab("Histogram");
    settle();
    EXPECT_EQ(histogram.message(), c.message) << c.what;
    EXPECT_NE(text_.find(c.message), std::string::npos) << text_;
    EXPECT_EQ(histogram_plot(), nullptr) << "no axes";
    EXPECT_TRUE(histogram.drawn().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, HistogramMessage,
                         ::testing::Values(MessageCase{"no curve loaded", 0, "No curves loaded"},
                                           MessageCase{
                                               "every curve hidden", 1,
                                               "No visible curve: show one in the plot's legend"}));

TEST_F(HistogramTabTest, AViewInAGapBetweenSamplesShowsAMessage) {
    std::vector<Point> gapped;
    for (int i = 0; i <= 10; ++i) {
        gapped.push_back({static_cast<double>(i), 1.0});
        gapped.push_back({1000.0 + i, 2.0});
    }
    // The loop adds early and late samples in turn, 0, 1000, 1, 1001 and so on, while add() takes
    // the time range from the first and last.
    std::sort(gapped.begin(), gapped.end(),
              [](const Point& a, const Point& b) { return a.x < b.x; });
    add(diff, make_serie("gapped", gapped));
    frame();
    settle();
    mouse(over_plot(0.5f, 0.5f));
    wheel(10.0f);
    settle();
    // The fitted view is 0 to 1010 s with its middle near 505, so zooming there should land in the
    // gap. These checks make sure no sample is left at either edge.
    ASSERT_GT(diff.stats_x_min(), 10.0);
    ASSERT_LT(diff.stats_x_max(), 1000.0);
    click_tab("Histogram");
    settle();
    EXPECT_EQ(histogram.message(), "No samples in the plot's view");
    EXPECT_EQ(histogram_plot(), nullptr) << "no axes";
}

// The hover tooltip that lists every curve: for a pointer time, each visible curve's sample
// at or before it.
struct ListingCase {
    double time;    // seconds
    const char* a;  // line of curve "a" (samples at 2 .. 10 s, y = x ms)
    const char* b;  // line of curve "b" (samples at 5.5 .. 14.5 s, y = 100 + x ms)
};

class HoverListing : public HistogramTabTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(HoverListing, ListsEveryVisibleCurvesSampleAtOrBeforeThePointer) {
    const ListingCase& c = GetParam();
    std::vector<Point> a;
    for (int x = 2; x <= 10; ++x) {
        a.push_back({static_cast<double>(x), static_cast<double>(x)});
    }
    std::vector<Point> b;
    for (int i = 0; i <= 9; ++i) {
        b.push_back({5.5 + i, 105.5 + i});
    }
    add(diff, make_serie("a", a));
    add(diff, make_serie("b", b));
    // The hidden curve has the same samples as "a", so it would be listed at each of these times
    // if visibility were ignored.
    add(diff, make_serie("hidden", a), false);
    frame();
    frame();
    // The first tab is the one shown and the others have not been opened, so this is the state of
    // the Times Diff plot.
    const qplot::PlotState& plot = context_->plots.begin()->second;
    ASSERT_EQ(plot.axes[qplot::Axis_X1].range.Min, 2.0);
    const ImVec2 at(plot.transform.x_to_pixel(c.time), plot.plot_rect.GetCenter().y);
    // Shift stays down over the following frames until the matching release event below.
    gui_.io().AddKeyEvent(ImGuiMod_Shift, true);
    mouse(at);
    mouse(at);
    EXPECT_NE(text_.find(c.a), std::string::npos) << text_;
    EXPECT_NE(text_.find(c.b), std::string::npos) << text_;
    EXPECT_EQ(text_.find("hidden"), std::string::npos) << text_;
    EXPECT_EQ(text_.find("Serie:"), std::string::npos) << "the listing replaces the nearest sample";

    gui_.io().AddKeyEvent(ImGuiMod_Shift, false);
    mouse(at);
    mouse(at);
    EXPECT_NE(text_.find("Serie:"), std::string::npos) << "without Shift: the nearest sample";
    diff.hover_lists_curves = true;
    mouse(at);
    EXPECT_NE(text_.find(c.a), std::string::npos) << "the setting lists without Shift";
}

// At 6.2 s the nearest sample of "b" is at 6.5 s, yet 5.5 s is expected, which tells "at or
// before" from "nearest". At 5.3 s "b" has not begun, though its first sample is just 0.2 s away.
// From 12.3 s on, "a" has ended and keeps its last sample.
INSTANTIATE_TEST_SUITE_P(
    Times, HoverListing,
    ::testing::Values(
        ListingCase{2.3, "a 2.000 jitter (ms) at 2.000 s", "b no sample yet"},
        ListingCase{5.3, "a 5.000 jitter (ms) at 5.000 s", "b no sample yet"},
        ListingCase{6.2, "a 6.000 jitter (ms) at 6.000 s", "b 105.500 jitter (ms) at 5.500 s"},
        ListingCase{12.3, "a 10.000 jitter (ms) at 10.000 s", "b 111.500 jitter (ms) at 11.500 s"},
        ListingCase{14.4, "a 10.000 jitter (ms) at 10.000 s",
                    "b 113.500 jitter (ms) at 13.500 s"}));

}  // namespace
}  // namespace quorl
