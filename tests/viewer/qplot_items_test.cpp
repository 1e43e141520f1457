// Items of a plot: lines and markers as drawn, their legend, identity and Show state, and
// the tick formatter.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "viewer/qplot_harness.h"

namespace quorl {
namespace {

using testing::kGreen;
using testing::kGreenU32;
using testing::kMagenta;
using testing::kMagentaU32;
using testing::PlotHarness;
using testing::Segment;

// Two adjacent doubles, so the addresses of the first x and y with a stride of sizeof(Point) walk
// an array of these.
struct Point {
    double x, y;
};

// Reads an item that the frame has just submitted; a missing one fails the test instead of
// crashing it.
const qplot::Item& submitted_item(const char* label) {
    // Static, so the reference returned for a missing item stays valid after the call.
    static const qplot::Item missing{};
    const qplot::Item* item = qplot::GetItem(label);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a reference.
    EXPECT_NE(item, nullptr) << label;
    return item != nullptr ? *item : missing;
}

// Has to run before BeginPlot, hence from before_plot. Equal ranges on both axes put the line y =
// x on the diagonal of the plot area.
void set_square_limits(double min, double max) {
    qplot::SetNextAxisLimits(qplot::Axis_X1, min, max);
    qplot::SetNextAxisLimits(qplot::Axis_Y1, min, max);
}

void expect_segments(const std::vector<Segment>& drawn, const std::vector<Segment>& expected) {
    // The loop indexes both vectors by the size of one, so unequal sizes must stop here. The fatal
    // failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(drawn.size(), expected.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_NEAR(drawn[i].a.x, expected[i].a.x, 0.01f);
        EXPECT_NEAR(drawn[i].a.y, expected[i].a.y, 0.01f);
        EXPECT_NEAR(drawn[i].b.x, expected[i].b.x, 0.01f);
        EXPECT_NEAR(drawn[i].b.y, expected[i].b.y, 0.01f);
    }
}

// Four points laid out in memory in different ways; the line must visit point (offset + i)
// mod 4 as its i-th point.
struct LayoutCase {
    std::string name;
    // Counted in points, not bytes. It may be negative or beyond the count, and wraps around.
    int offset;
    int record_doubles;  // doubles per record: 2 for {x, y}, 3 with a field in between
};

TEST(PlotItems, LinesVisitThePointsInOrderForAnyStrideAndOffset) {
    const std::vector<LayoutCase> cases = {
        {"interleaved", 0, 2},      {"interleaved, offset 1", 1, 2}, {"offset 3", 3, 2},
        {"negative offset", -1, 2}, {"offset beyond count", 5, 2},   {"wider records", 2, 3},
    };
    // No three successive points are collinear and no two are equal, so a wrong starting point or
    // order changes the expected segments.
    const std::vector<Point> logical = {{1, 1}, {3, 7}, {6, 2}, {9, 8}};
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> memory;
        for (const Point& p : logical) {
            memory.push_back(p.x);
            memory.push_back(p.y);
            if (c.record_doubles == 3) {
                memory.push_back(-12345.0);  // must never be read as a coordinate
            }
        }
        PlotHarness h;
        h.set_antialiased_lines(false);
        h.flags = qplot::PlotFlags_NoLegend;
        h.before_plot = [] { set_square_limits(0.0, 10.0); };
        // Filled inside the frame, because PlotToPixels needs the open plot's transform, and
        // compared after it.
        std::vector<ImVec2> pixels;
        h.items = [&] {
            pixels.clear();
            for (const Point& p : logical) {
                pixels.push_back(qplot::PlotToPixels(p.x, p.y));
            }
            qplot::SetNextLineStyle(kMagenta);
            // The y values start one double after the x values in either layout. For wider records
            // the stride is 24 bytes, which steps over the filler field.
            qplot::PlotLine("line", &memory[0], &memory[1], 4, 0, c.offset,
                            static_cast<int>(c.record_doubles * sizeof(double)));
        };
        h.step();
        std::vector<Segment> expected;
        // In C++ the remainder takes the sign of the dividend, so -1 % 4 is -1; adding 4 and
        // reducing again gives 3. An offset of 5 gives 1.
        const int start = ((c.offset % 4) + 4) % 4;
        // Four points make three segments. With offset 3 the order is 3, 0, 1, 2, and no segment
        // closes the line from 2 back to 3.
        for (int i = 0; i + 1 < 4; ++i) {
            expected.push_back({pixels[(start + i) % 4], pixels[(start + i + 1) % 4]});
        }
        expect_segments(testing::line_segments(h.last_draw_data(), kMagentaU32), expected);
    }
}

// Points with non-finite coordinates among them; the segments that must remain, as index
// pairs into the points.
struct GapCase {
    std::string name;
    std::vector<Point> points;
    // Each pair names neighbouring points, in drawing order, since expect_segments compares by
    // position in the list.
    std::vector<std::pair<int, int>> segments;
};

// A non-finite coordinate in either axis removes both segments that touch its point. With five
// points and a NaN at index 2, segments 1-2 and 2-3 go, while 0-1 and 3-4 stay. The line must not
// bridge the gap from 1 to 3.
TEST(PlotItems, NonFinitePointsBreakTheLine) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    const std::vector<GapCase> cases = {
        {"NaN y in the middle", {{1, 1}, {2, 2}, {3, nan}, {4, 4}, {5, 5}}, {{0, 1}, {3, 4}}},
        {"NaN x in the middle", {{1, 1}, {nan, 2}, {3, 3}, {4, 4}}, {{2, 3}}},
        {"infinity", {{1, 1}, {2, inf}, {3, 3}, {4, 4}, {5, -inf}}, {{2, 3}}},
        {"leading and trailing NaN", {{nan, nan}, {1, 1}, {2, 2}, {nan, 1}}, {{1, 2}}},
        {"lone point between gaps draws nothing", {{1, 1}, {nan, 0}, {2, 2}, {nan, 0}}, {}},
        {"all NaN", {{nan, nan}, {nan, nan}}, {}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.set_antialiased_lines(false);
        h.flags = qplot::PlotFlags_NoLegend;
        h.before_plot = [] { set_square_limits(0.0, 10.0); };
        std::vector<ImVec2> pixels;
        h.items = [&] {
            pixels.clear();
            for (const Point& p : c.points) {
                // Non-finite points are converted too, so that pixels keeps the same indices as
                // c.points; no expected pair refers to those entries.
                pixels.push_back(qplot::PlotToPixels(p.x, p.y));
            }
            qplot::SetNextLineStyle(kMagenta);
            // Needs at least one point in the case, as it takes the address of element 0.
            qplot::PlotLine("line", &c.points[0].x, &c.points[0].y,
                            static_cast<int>(c.points.size()), 0, 0, sizeof(Point));
        };
        h.step();
        std::vector<Segment> expected;
        for (const auto& [a, b] : c.segments) {
            expected.push_back({pixels[a], pixels[b]});
        }
        expect_segments(testing::line_segments(h.last_draw_data(), kMagentaU32), expected);
    }
}

// Lines reaching far beyond the view: what is drawn stays within a few pixels of the plot
// area, on the original line, under a clip rectangle inside the plot area.
struct ClipCase {
    std::string name;
    std::vector<Point> points;  // all on the line y = x
    // Whether some part of the line crosses the view of 0 to 10 on both axes.
    bool visible;
};

// Checks two things separately: the geometry itself is cut close to the plot area, and the draw
// commands carry a clip rectangle that hides what still sticks out.
TEST(PlotItems, LinesAreCutToThePlotAreaAndClippedByIt) {
    // 1e300 is beyond the range of a float, so the pixel position of that point cannot be held in
    // an ImVec2; the cut has to come before such a conversion.
    const std::vector<ClipCase> cases = {
        {"crossing the view", {{-50, -50}, {60, 60}}, true},
        {"far outside on both sides", {{-1e12, -1e12}, {5, 5}, {1e12, 1e12}}, true},
        {"starting inside, leaving far", {{3, 3}, {4, 4}, {1e300, 1e300}}, true},
        {"passing by outside", {{-100, -100}, {-20, -20}}, false},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.set_antialiased_lines(false);
        h.flags = qplot::PlotFlags_NoLegend;
        h.before_plot = [] { set_square_limits(0.0, 10.0); };
        h.items = [&] {
            // At a width of 3 pixels the quads reach 1.5 pixels to each side of the centre line
            // that line_segments recovers.
            qplot::SetNextLineStyle(kMagenta, 3.0f);
            qplot::PlotLine("line", &c.points[0].x, &c.points[0].y,
                            static_cast<int>(c.points.size()), 0, 0, sizeof(Point));
        };
        h.step();
        const ImRect area(h.seen().pos, h.seen().pos + h.seen().size);
        ImRect near_area = area;
        // The cut may lie a little outside the area, where the clip rectangle hides the line's
        // ends.
        near_area.Expand(8.0f);

        const std::vector<Segment> segments =
            testing::line_segments(h.last_draw_data(), kMagentaU32);
        // An invisible line must leave no segments at all, not just clipped ones.
        EXPECT_EQ(!segments.empty(), c.visible);
        for (const Segment& s : segments) {
            for (const ImVec2& end : {s.a, s.b}) {
                EXPECT_TRUE(near_area.Contains(end)) << end.x << ", " << end.y;
                // Still on y = x: pixel x and y run opposite ways over the same limits.
                const float x = (end.x - area.Min.x) / area.GetWidth();
                const float y = (area.Max.y - end.y) / area.GetHeight();
                EXPECT_NEAR(x, y, 0.002f);
            }
        }
        int line_vertices = 0;
        // The clip rectangle belongs to the draw command and not to the vertex, so this goes
        // through the indices of each command.
        for (const testing::DrawnVertex& v : testing::drawn_vertices(h.last_draw_data())) {
            if (v.color != kMagentaU32) {
                continue;
            }
            ++line_vertices;
            EXPECT_GE(v.clip.x, area.Min.x);
            EXPECT_GE(v.clip.y, area.Min.y);
            EXPECT_LE(v.clip.z, area.Max.x);
            EXPECT_LE(v.clip.w, area.Max.y);
        }
        // Without this count the loop above would also pass when no command draws the line.
        EXPECT_EQ(line_vertices > 0, c.visible);
    }
}

TEST(PlotItems, LongRunsStayIndexableWith16BitIndices) {
    // A full-resolution chunk of two minutes at 1 kHz: far more vertices than 16-bit indices
    // address from one base.
    constexpr int kCount = 120000;
    // 119999 segments of four vertices each come to 479996 vertices, over seven times what a
    // 16-bit index can address.
    std::vector<Point> points(kCount);
    for (int i = 0; i < kCount; ++i) {
        // The zigzag between 1 and 9 makes each inner sample a turn, so merged or dropped points
        // would show up as missing segments.
        points[i] = {i * 0.001, (i % 2 == 0) ? 1.0 : 9.0};
    }
    PlotHarness h;
    h.set_antialiased_lines(false);
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, 0.0, kCount * 0.001);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.0, 10.0);
    };
    h.items = [&] {
        qplot::SetNextLineStyle(kMagenta);
        qplot::PlotLine("line", &points[0].x, &points[0].y, kCount, 0, 0, sizeof(Point));
    };
    ImDrawData& draw_data = h.step();

    // This reads the vertex buffers alone and would pass even with wrong indices, which is why the
    // loop below follows the indices.
    EXPECT_EQ(testing::line_segments(draw_data, kMagentaU32).size(),
              static_cast<size_t>(kCount - 1));
    // Every vertex must be reachable from some index; wrapped 16-bit indices would leave the
    // vertices beyond 65536 of a base unreferenced and draw wrong triangles instead.
    for (const ImDrawList* list : draw_data.CmdLists) {
        // One table per list, since indices and vertex offsets refer to the list's own vertex
        // buffer.
        std::vector<bool> used(static_cast<size_t>(list->VtxBuffer.Size), false);
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
                const unsigned int index =
                    list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
                // Fatal, because the next line writes to used at this index.
                ASSERT_LT(index, used.size());
                used[index] = true;
            }
        }
        for (int v = 0; v < list->VtxBuffer.Size; ++v) {
            // Only the curve's vertices are held to this, picked out by a colour that no theme
            // uses.
            if (list->VtxBuffer[v].col == kMagentaU32) {
                ASSERT_TRUE(used[static_cast<size_t>(v)]) << "vertex " << v << " unreferenced";
            }
        }
    }
}

// The legend row under the mouse, as the items of the frame after it see it.
std::string hovered_legend_label(const std::vector<std::string>& labels) {
    std::string hovered;
    // Joins all hovered labels with "+", so two rows hovered at once give "a+b" and fail a
    // comparison with a single label. No hovered row gives an empty string.
    for (const std::string& label : labels) {
        const qplot::Item* item = qplot::GetItem(label.c_str());
        // A label that has no item is skipped, so callers may list labels that they do not submit
        // in this frame.
        if (item != nullptr && item->LegendHovered) {
            hovered += hovered.empty() ? label : "+" + label;
        }
    }
    return hovered;
}

TEST(PlotItems, LegendClickTogglesShowAndAHiddenItemDrawsNothing) {
    const std::vector<Point> first = {{1, 1}, {9, 9}};
    const std::vector<Point> second = {{1, 9}, {9, 1}};
    PlotHarness h;
    h.before_plot = [] { set_square_limits(0.0, 10.0); };
    bool first_shown = true;
    std::string hovered;
    h.items = [&] {
        qplot::SetNextLineStyle(kMagenta);
        qplot::PlotLine("first", &first[0].x, &first[0].y, 2, 0, 0, sizeof(Point));
        qplot::SetNextLineStyle(kGreen);
        qplot::PlotLine("second", &second[0].x, &second[0].y, 2, 0, 0, sizeof(Point));
        // Read within the frame, after the item was submitted; the value then reflects clicks
        // handled in earlier frames.
        first_shown = submitted_item("first").Show;
        hovered = hovered_legend_label({"first", "second"});
    };
    h.step();
    EXPECT_FALSE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty());
    h.move_mouse(h.legend_row(0));
    // The items run before EndPlot, so the hover found in the frame of the move is read one frame
    // later.
    h.step();
    // Stops here if the row is missed, as the click would then land elsewhere and the later
    // failures would mislead.
    ASSERT_EQ(hovered, "first") << "the legend is not where the test looks for it";
    // Taken after the hover and before the click, so a later difference can only come from the
    // clicking.
    const qplot::Rect before = h.seen().limits;

    h.click(ImGuiMouseButton_Left);
    h.step();
    EXPECT_FALSE(first_shown);
    EXPECT_TRUE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty())
        << "neither line nor legend swatch may use a hidden item's colour";
    // The second line keeps drawing: the click hides one item, not the plot's contents.
    EXPECT_FALSE(testing::vertices_of(h.last_draw_data(), kGreenU32).empty());
    EXPECT_EQ(h.seen().limits.X.Min, before.X.Min) << "a click on the legend does not pan";
    EXPECT_EQ(h.seen().limits.Y.Max, before.Y.Max);

    // The mouse has not moved, so this also shows that a hidden item keeps its row and can be
    // switched on again there.
    h.click(ImGuiMouseButton_Left);
    h.step();
    EXPECT_TRUE(first_shown);
    EXPECT_FALSE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty());
}

// Labels submitted in one frame (several calls may share a label) and the legend row that the
// mouse must find each shown label in.
TEST(PlotItems, LegendListsEachShownLabelOnceInSubmissionOrder) {
    const std::vector<Point> points = {{1, 1}, {2, 2}};
    // Captured by reference, so changing it between frames changes what the next frame submits.
    bool with_b = true;
    PlotHarness h;
    h.before_plot = [] { set_square_limits(0.0, 10.0); };
    std::string hovered;
    h.items = [&] {
        // Three calls under one label in the same frame must share a single row, or "b" would not
        // be found in row 1.
        for (int piece = 0; piece < 3; ++piece) {
            qplot::PlotLine("a", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point));
        }
        // A label that starts with ## takes no row, although it is submitted between "a" and "b".
        qplot::PlotScatter("##marker", &points[0].x, &points[0].y, 1, 0, 0, sizeof(Point));
        if (with_b) {
            qplot::PlotLine("b", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point));
        }
        qplot::PlotLine("c", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point));
        hovered = hovered_legend_label({"a", "##marker", "b", "c"});
    };
    h.step();
    // Moves to the row and runs one more frame, because the items see the hover of the frame
    // before.
    const auto row_label = [&](int row) {
        h.move_mouse(h.legend_row(row));
        h.step();
        return hovered;
    };
    EXPECT_EQ(row_label(0), "a");
    EXPECT_EQ(row_label(1), "b");
    EXPECT_EQ(row_label(2), "c");
    EXPECT_EQ(row_label(3), "") << "one row per label";

    // The next row_label call runs two frames without "b", so the legend has closed the gap by the
    // time row 1 is checked.
    with_b = false;
    EXPECT_EQ(row_label(0), "a");
    EXPECT_EQ(row_label(1), "c") << "an item not submitted leaves the legend";
    EXPECT_EQ(row_label(2), "");
}

// Hides the item under one label, then submits it under another with the same text after ###. Show
// must still be false, which proves that the visible part of the label does not take part in the
// identity.
TEST(PlotItems, TheIdAfterTripleHashKeepsAnItemsStateAcrossARename) {
    const std::vector<Point> points = {{1, 1}, {9, 9}};
    std::string label = "Alpha###curve";
    PlotHarness h;
    h.before_plot = [] { set_square_limits(0.0, 10.0); };
    const qplot::Item* renamed = nullptr;
    const qplot::Item* original = nullptr;
    const qplot::Item* other = nullptr;
    const qplot::Item* plain = nullptr;
    // The lookups run inside the plot and the pointers are kept for the checks after the frame.
    // Each frame overwrites all four.
    h.items = [&] {
        qplot::SetNextLineStyle(kMagenta);
        qplot::PlotLine(label.c_str(), &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point));
        renamed = qplot::GetItem("Beta###curve");
        original = qplot::GetItem("Alpha###curve");
        other = qplot::GetItem("Alpha###other");
        plain = qplot::GetItem("Alpha");
    };
    h.step();
    h.move_mouse(h.legend_row(0));
    h.click(ImGuiMouseButton_Left);
    h.step();
    ASSERT_NE(original, nullptr);
    // The rename proves nothing unless the item was hidden first, since Show would be true for a
    // new item as well.
    ASSERT_FALSE(original->Show);

    label = "Beta###curve";
    h.step();
    ASSERT_NE(renamed, nullptr);
    // Both labels must lead to the same object, not to two objects with equal state.
    EXPECT_EQ(renamed, original);
    EXPECT_FALSE(renamed->Show);
    EXPECT_TRUE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty());
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(plain, nullptr) << "without ### the whole label is the identity";
}

struct HideCase {
    std::string name;
    qplot::Cond cond;
    // The expected Show after one click on the row of an item that starts hidden.
    bool shown_after_legend_click;
};

// Both conditions hide the item in its first frame and differ after the legend click: with
// Cond_Once the click's choice stays, with Cond_Always the next submission hides the item again.
TEST(PlotItems, HideNextItemOnceDecidesOnlyWhenTheItemIsCreated) {
    const std::vector<HideCase> cases = {
        {"once: the legend decides afterwards", qplot::Cond_Once, true},
        {"always: hidden every frame", qplot::Cond_Always, false},
    };
    const std::vector<Point> points = {{1, 1}, {9, 9}};
    for (const HideCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.before_plot = [] { set_square_limits(0.0, 10.0); };
        bool shown = true;
        h.items = [&] {
            // Called in every frame and before PlotLine, as it applies to the next item submitted.
            qplot::HideNextItem(true, c.cond);
            qplot::SetNextLineStyle(kMagenta);
            qplot::PlotLine("curve", &points[0].x, &points[0].y, 2, 0, 0, sizeof(Point));
            shown = submitted_item("curve").Show;
        };
        h.step();
        EXPECT_FALSE(shown);
        EXPECT_TRUE(testing::vertices_of(h.last_draw_data(), kMagentaU32).empty());
        // The item is hidden at this point, so the click relies on hidden items keeping their
        // legend row.
        h.move_mouse(h.legend_row(0));
        h.click(ImGuiMouseButton_Left);
        h.step();
        h.step();
        EXPECT_EQ(shown, c.shown_after_legend_click);
        EXPECT_EQ(!testing::vertices_of(h.last_draw_data(), kMagentaU32).empty(),
                  c.shown_after_legend_click);
    }
}

TEST(PlotItems, GetItemFindsHashHashItemsOutsideTheLegendAndNothingUnknown) {
    const std::vector<Point> points = {{5, 5}};
    PlotHarness h;
    h.before_plot = [] { set_square_limits(0.0, 10.0); };
    const qplot::Item* marker = nullptr;
    // A non-null start value, never dereferenced. Were it null, the checks for null would pass
    // even if the lookup had not run.
    const qplot::Item* missing = reinterpret_cast<const qplot::Item*>(1);
    const qplot::Item* before_submission = reinterpret_cast<const qplot::Item*>(1);
    std::string hovered;
    h.items = [&] {
        before_submission = qplot::GetItem("curve_new");
        qplot::PlotScatter("##closest", &points[0].x, &points[0].y, 1, 0, 0, sizeof(Point));
        // A single point makes no segment, yet the call still creates the item and its legend row.
        qplot::PlotLine("curve", &points[0].x, &points[0].y, 1, 0, 0, sizeof(Point));
        marker = qplot::GetItem("##closest");
        missing = qplot::GetItem("nothing");
        hovered = hovered_legend_label({"##closest", "curve"});
    };
    h.step();
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(marker->Show);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(before_submission, nullptr);
    // Row 0 belongs to "curve", although the ## item was submitted first.
    h.move_mouse(h.legend_row(0));
    h.step();
    EXPECT_EQ(hovered, "curve") << "a ## label has no legend row";
}

// Markers at points, some outside the view: drawn in the outline colour around each visible
// point only, and filled only when a fill colour is visible.
struct MarkerCase {
    std::string name;
    int marker;
    float size;
    ImVec4 fill;
    float weight;
    bool filled;
};

// Checks in both directions: each outline vertex must lie near some point, and each visible point
// must have at least one vertex near it. Points outside the view must have none.
TEST(PlotItems, ScatterDrawsTheStyledMarkerAtEachVisiblePoint) {
    const std::vector<MarkerCase> cases = {
        {"hover cross", qplot::Marker_Cross, 12.0f, {0, 0, 0, 0}, 2.0f, false},
        {"filled square", qplot::Marker_Square, 6.0f, kGreen, 1.0f, true},
        {"outlined circle", qplot::Marker_Circle, 5.0f, {0, 0, 0, 0}, 1.0f, false},
        {"plus", qplot::Marker_Plus, 8.0f, {0, 0, 0, 0}, 1.0f, false},
    };
    // The order matters: the first three lie within 0 to 10 and the last two outside, by x = -20
    // and y = 40, so p < visible tells them apart.
    const std::vector<Point> points = {{2, 2}, {5, 8}, {8, 3}, {-20, 5}, {5, 40}};
    const int visible = 3;
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlotHarness h;
        h.flags = qplot::PlotFlags_NoLegend;
        h.before_plot = [] { set_square_limits(0.0, 10.0); };
        h.items = [&] {
            qplot::SetNextMarkerStyle(c.marker, c.size, c.fill, c.weight, kMagenta);
            qplot::PlotScatter("##points", &points[0].x, &points[0].y,
                               static_cast<int>(points.size()), 0, 0, sizeof(Point));
        };
        h.step();
        const std::vector<ImVec2> outline = testing::vertices_of(h.last_draw_data(), kMagentaU32);
        // The marker's size and line width plus a small slack; for the hover cross this is 12 + 2
        // + 1.5 = 15.5 pixels on each axis.
        const float reach = c.size + c.weight + 1.5f;
        std::vector<int> near_point(points.size(), 0);
        for (const ImVec2& v : outline) {
            bool near_any = false;
            for (size_t p = 0; p < points.size(); ++p) {
                // Uses the transform saved by the last step(). For a point outside the limits it
                // gives a position outside the plot area.
                const ImVec2 centre = h.to_pixels(points[p].x, points[p].y);
                if (std::fabs(v.x - centre.x) <= reach && std::fabs(v.y - centre.y) <= reach) {
                    ++near_point[p];
                    near_any = true;
                }
            }
            EXPECT_TRUE(near_any) << "outline vertex at " << v.x << ", " << v.y;
        }
        for (int p = 0; p < static_cast<int>(points.size()); ++p) {
            EXPECT_EQ(near_point[static_cast<size_t>(p)] > 0, p < visible) << "point " << p;
        }
        // Green is only ever passed as a fill here, so one green vertex proves a filled marker and
        // none proves an empty one.
        EXPECT_EQ(!testing::vertices_of(h.last_draw_data(), kGreenU32).empty(), c.filled);
    }
}

TEST(PlotItems, AnItemKeepsItsColourForLaterCallsAndItemsGetDistinctAutomaticColours) {
    const std::vector<Point> pieces[3] = {{{1, 1}, {2, 2}}, {{2, 2}, {3, 1}}, {{3, 1}, {4, 4}}};
    const std::vector<Point> other = {{1, 9}, {9, 1}};
    PlotHarness h;
    h.set_antialiased_lines(false);
    h.flags = qplot::PlotFlags_NoLegend;
    h.before_plot = [] { set_square_limits(0.0, 10.0); };
    ImU32 auto_a = 0;
    ImU32 auto_b = 0;
    h.items = [&] {
        // Set once for three calls: it styles the first, and the later two must take the colour
        // kept by the item "curve".
        qplot::SetNextLineStyle(kMagenta);
        for (const auto& piece : pieces) {
            qplot::PlotLine("curve", &piece[0].x, &piece[0].y, 2, 0, 0, sizeof(Point));
        }
        qplot::PlotLine("auto a", &other[0].x, &other[0].y, 2, 0, 0, sizeof(Point));
        // Drawn over the same two points as "auto a", so only the automatic colour tells the lines
        // apart.
        qplot::PlotLine("auto b", &other[0].x, &other[0].y, 2, 0, 0, sizeof(Point));
        auto_a = submitted_item("auto a").Color;
        auto_b = submitted_item("auto b").Color;
    };
    h.step();
    // Three pieces of two points give one segment each. A piece in another colour would lower the
    // count.
    EXPECT_EQ(testing::line_segments(h.last_draw_data(), kMagentaU32).size(), 3u);
    EXPECT_NE(auto_a, auto_b);
    // Fails if the explicit style carried over from "curve" to the next item.
    EXPECT_NE(auto_a, kMagentaU32);
    // Ties the reported Color to what was drawn: one segment has exactly that colour.
    EXPECT_EQ(testing::line_segments(h.last_draw_data(), auto_a).size(), 1u);
}

// What a tick formatter receives: the tick values, with the pointer it was set up with.
int logging_formatter(double value, char* buff, int size, void* data) {
    // data has to be the vector handed to SetupAxisFormat, which must outlive the frame that calls
    // this.
    static_cast<std::vector<double>*>(data)->push_back(value);
    // snprintf returns the full length of the text, even when it had to cut it to fit size.
    return std::snprintf(buff, static_cast<size_t>(size), "%.3f s", value);
}

TEST(PlotItems, TickLabelsComeFromEachAxisFormatterAtNiceSteps) {
    PlotHarness h;
    std::vector<double> x_values;
    std::vector<double> y_values;
    h.before_plot = [] {
        qplot::SetNextAxisLimits(qplot::Axis_X1, -3.0, 117.0);
        qplot::SetNextAxisLimits(qplot::Axis_Y1, 0.25, 0.75);
    };
    h.items = [&] {
        // Emptied before each set-up, so that after step() the vectors hold the ticks of one frame
        // only.
        x_values.clear();
        y_values.clear();
        qplot::SetupAxisFormat(qplot::Axis_X1, logging_formatter, &x_values);
        qplot::SetupAxisFormat(qplot::Axis_Y1, logging_formatter, &y_values);
    };
    h.step();
    for (auto [values, range] : {std::pair{&x_values, qplot::Range{-3.0, 117.0}},
                                 std::pair{&y_values, qplot::Range{0.25, 0.75}}}) {
        // The layout may format an axis more than once per frame.
        std::vector<double> ticks = *values;
        std::sort(ticks.begin(), ticks.end());
        ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
        // Fatal, since the code below reads ticks[0] and ticks[1] and calls front() and back().
        ASSERT_GE(ticks.size(), 4u);
        const double step = ticks[1] - ticks[0];
        // Splits the step into a power of ten and a factor: a step of 20 has exponent 1 and
        // mantissa 2, and 0.05 has exponent -2 and mantissa 5.
        const double exponent = std::floor(std::log10(step));
        const double mantissa = step / std::pow(10.0, exponent);
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                    std::fabs(mantissa - 5) < 1e-9)
            << "step " << step;
        for (size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_TRUE(range.Contains(ticks[i])) << ticks[i];
            // std::remainder measures to the nearest multiple, so a tick a hair below one gives a
            // tiny negative value, where fmod would give nearly a whole step.
            EXPECT_NEAR(std::remainder(ticks[i], step), 0.0, step * 1e-9);
            if (i > 0) {
                EXPECT_NEAR(ticks[i] - ticks[i - 1], step, step * 1e-9);
            }
        }
        // One more step at either end must leave the range. With a step of 20 on -3 to 117 the
        // ticks run from 0 to 100, and both -20 and 120 fall outside.
        EXPECT_LT(ticks.front() - step, range.Min) << "a tick is missing at the start";
        EXPECT_GT(ticks.back() + step, range.Max) << "a tick is missing at the end";
    }
}

}  // namespace
}  // namespace quorl
