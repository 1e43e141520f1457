// Preparing a curve for display (its pyramid) and drawing one frame of it, against a plain
// copy of the same 10 million cycle starts, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "viewer/serie.h"

namespace {

// A 1 kHz task over `count` ms.
std::shared_ptr<const quorl::CycleTable> make_cycles(std::size_t count) {
    auto table = std::make_shared<quorl::CycleTable>();
    std::int64_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        table->starts.push_back(start);
        table->ups.push_back(300'000 + static_cast<std::int64_t>(50'000 * std::sin(static_cast<double>(i) * 0.37)));
        start += 1'000'000 + static_cast<std::int64_t>(20'000 * std::sin(static_cast<double>(i) * 0.11));
    }
    return table;
}

const std::shared_ptr<const quorl::CycleTable>& cycles() {
    static const std::shared_ptr<const quorl::CycleTable> data = make_cycles(10'000'000);
    return data;
}

void BM_PlainCopy(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::int64_t> copy(cycles()->starts);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

void BM_SeriePreparation(benchmark::State& state) {
    for (auto _ : state) {
        auto jitter = quorl::Serie::jitter("bench", cycles(), ImVec4(1, 1, 1, 1));
        benchmark::DoNotOptimize(jitter.get());
    }
}
BENCHMARK(BM_SeriePreparation)->Unit(benchmark::kMicrosecond);

// One frame's polyline of a whole recording on 1600 columns: 10 M cycles, and 100 k.
void view_points(benchmark::State& state, const std::shared_ptr<const quorl::CycleTable>& table) {
    const auto jitter = quorl::Serie::jitter("bench", table, ImVec4(1, 1, 1, 1));
    const double end = static_cast<double>(table->starts.back()) / 1e9;
    std::vector<quorl::Point> out;
    for (auto _ : state) {
        jitter->view_points(0.0, end, 1600, out);
        benchmark::DoNotOptimize(out.data());
    }
}
void BM_ViewPoints(benchmark::State& state) { view_points(state, cycles()); }
BENCHMARK(BM_ViewPoints)->Unit(benchmark::kMicrosecond);
void BM_ViewPointsShort(benchmark::State& state) {
    static const auto short_cycles = make_cycles(100'000);
    view_points(state, short_cycles);
}
BENCHMARK(BM_ViewPointsShort)->Unit(benchmark::kMicrosecond);

// The points of 300 recordings of 10 s at 1 kHz on 1220 columns, as the viewer takes them every
// frame: a few samples a column, read one by one.
void BM_ViewPointsOfManyCurves(benchmark::State& state) {
    std::vector<std::shared_ptr<quorl::Serie>> curves;
    for (int c = 0; c < state.range(0); ++c) {
        curves.push_back(quorl::Serie::jitter("bench", make_cycles(10'000), ImVec4(1, 1, 1, 1)));
    }
    std::vector<quorl::Point> out;
    std::int64_t frame = 0;
    for (auto _ : state) {
        const double margin = frame++ % 2 == 0 ? 0.0 : 0.25;
        for (const auto& curve : curves) {
            curve->view_points(margin, 10.0 - margin, 1220, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(BM_ViewPointsOfManyCurves)->Arg(300)->Arg(30)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    cycles();  // built before timing starts
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        if (r.time("BM_PlainCopy") > 0) {
            quorl::bench::print_ratio("series preparation, 10 M points",
                                      r.time("BM_SeriePreparation") / r.time("BM_PlainCopy"), 3,
                                      "plain copy of the cycle starts");
            quorl::bench::print_ratio("one frame of a 10 M point curve, 1600 columns",
                                      r.time("BM_ViewPoints") / r.time("BM_ViewPointsShort"), 5,
                                      "the same frame of a 100 k point curve");
        }
    });
}
