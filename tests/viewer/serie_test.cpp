#include "viewer/serie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/case_name.h"

namespace quorl {
namespace {

std::vector<Point> ramp(std::size_t n, double dx = 1.0) {
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = {static_cast<double>(i) * dx, std::sin(static_cast<double>(i) * 0.01) * 5.0};
    }
    return points;
}

TEST(Serie, UpTo8000PointsAreShownAsTheyAre) {
    ::testing::internal::CaptureStdout();
    Serie serie("p.t (20240101T000000Z)", ramp(8000), ImVec4(1, 0, 0, 1));
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(serie.downsampled);
    EXPECT_EQ(serie.display_points.size(), 8000u);
    EXPECT_EQ(output.rfind("loaded in ", 0), 0u) << output;
    EXPECT_NE(output.find(" ms (8000)\n"), std::string::npos) << output;
}

TEST(Serie, MoreThan8000AreDownsampledToExactly8000KeepingTheEnds) {
    for (std::size_t n : {8001u, 8002u, 20'000u, 1'000'003u}) {
        const auto points = ramp(n, 0.001);
        ::testing::internal::CaptureStdout();
        Serie serie("s", points, ImVec4(1, 1, 1, 1));
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(serie.downsampled) << n;
        ASSERT_EQ(serie.display_points.size(), 8000u) << n;
        EXPECT_EQ(serie.display_points.front().x, points.front().x);
        EXPECT_EQ(serie.display_points.back().x, points.back().x);
        // Selected points are input points, in order.
        for (std::size_t i = 1; i < serie.display_points.size(); ++i) {
            ASSERT_LT(serie.display_points[i - 1].x, serie.display_points[i].x) << n;
        }
    }
}

TEST(Downsample, KeepsASingleSpike) {
    // On flat data every other candidate has zero area; the spike is what a user must see.
    for (std::size_t spike : {1u, 5001u, 123'456u, 999'998u}) {
        std::vector<Point> points(1'000'000);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = {static_cast<double>(i), i == spike ? 100.0 : 0.0};
        }
        const auto shown = downsample(points, 8000);
        ASSERT_EQ(shown.size(), 8000u);
        const auto found = std::find_if(shown.begin(), shown.end(), [](const Point& p) { return p.y == 100.0; });
        ASSERT_NE(found, shown.end()) << spike;
        EXPECT_EQ(found->x, static_cast<double>(spike));
    }
}

TEST(Downsample, FirstOfEqualAreasWins) {
    // A straight line: every candidate of a bucket has area 0 against the line, so each
    // bucket keeps its first point.
    const std::size_t n = 3 * 7998 + 2;
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = {static_cast<double>(i), 2.0 * static_cast<double>(i)};
    }
    const auto shown = downsample(points, 8000);
    ASSERT_EQ(shown.size(), 8000u);
    EXPECT_EQ(shown[1].x, 1.0);
    EXPECT_EQ(shown[2].x, 4.0);
    EXPECT_EQ(shown[7998].x, static_cast<double>(3 * 7997 + 1));
}

struct SliceCase {
    const char* what;
    double low;
    double high;
    std::ptrdiff_t first;  // indices into points 0, 1, ..., 9 at x = 0, 10, ..., 90
    std::ptrdiff_t last;
};

class VisibleSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(VisibleSlice, TakesTheRangeAndOneNeighbourEachSide) {
    const auto& c = GetParam();
    std::vector<Point> points;
    for (int i = 0; i < 10; ++i) {
        points.push_back({i * 10.0, 1.0});
    }
    const Slice slice = visible_slice(points.data(), 10, c.low, c.high);
    EXPECT_EQ(slice.first - points.data(), c.first) << c.what;
    EXPECT_EQ(slice.last - points.data(), c.last) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, VisibleSlice,
    ::testing::Values(SliceCase{"inside", 25, 55, 2, 7},
                      SliceCase{"on sample edges", 20, 50, 1, 7},
                      SliceCase{"everything", -100, 1000, 0, 10},
                      SliceCase{"before the data: the first point", -100, -50, 0, 1},
                      SliceCase{"after the data: the last point", 200, 300, 9, 10},
                      SliceCase{"between two samples", 41, 49, 4, 6}),
    testing::NameFromWhat());

TEST(VisibleSlice, EmptyRunDrawsNothing) {
    const Slice slice = visible_slice(nullptr, 0, 0.0, 1.0);
    EXPECT_EQ(slice.first, slice.last);
}

struct ChunkCase {
    const char* what;
    std::vector<double> xs;
    std::vector<std::pair<double, double>> chunks;  // x_start, x_end
    std::vector<std::size_t> sizes;
};

class MakeChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(MakeChunks, CutsTheTimeAxisIn120SecondWindows) {
    const auto& c = GetParam();
    std::vector<Point> points;
    for (double x : c.xs) {
        points.push_back({x, 1.0});
    }
    const auto chunks = make_chunks(points);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.what;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_DOUBLE_EQ(chunks[i].x_start, c.chunks[i].first) << c.what << " chunk " << i;
        EXPECT_DOUBLE_EQ(chunks[i].x_end, c.chunks[i].second) << c.what << " chunk " << i;
        EXPECT_EQ(chunks[i].points.size(), c.sizes[i]) << c.what << " chunk " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, MakeChunks,
    ::testing::Values(ChunkCase{"no points", {}, {}, {}},
                      ChunkCase{"one point", {5.0}, {{5.0, 5.0}}, {1}},
                      ChunkCase{"two points 120 s apart", {0.0, 120.0}, {{0.0, 120.0}, {120.0, 120.0}}, {1, 1}},
                      ChunkCase{"empty window makes no chunk",
                                {10.0, 20.0, 400.0, 410.0},
                                {{10.0, 130.0}, {370.0, 410.0}},
                                {2, 2}},
                      ChunkCase{"last chunk ends at its last sample", {1.0, 50.0, 100.0}, {{1.0, 100.0}}, {3}}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
