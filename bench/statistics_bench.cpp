// Statistics over 100 million samples in view, from the curve's pyramid, against one plain
// pass over the same samples, in the same run; and the statistics of one view of 300 short
// curves (what the viewer's worker does per view change with 300 files loaded), against a
// plain pass over their samples.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "ratio_reporter.h"
#include "viewer/statistics.h"

namespace {

constexpr std::size_t kSamples = 100'000'000;

// The cycles of a 10 kHz task over 10 000 s: 100 M jitter samples.
const std::shared_ptr<const quorl::CycleTable>& cycles() {
    static const std::shared_ptr<const quorl::CycleTable> made = [] {
        auto table = std::make_shared<quorl::CycleTable>();
        table->starts.resize(kSamples + 1);
        std::int64_t start = 0;
        for (std::size_t i = 0; i <= kSamples; ++i) {
            table->starts[i] = start;
            start += 100'000 + static_cast<std::int64_t>(i % 97) * 10;
        }
        return table;
    }();
    return made;
}

const quorl::Serie& serie() {
    static const std::shared_ptr<quorl::Serie> made = quorl::Serie::jitter("bench", cycles(), ImVec4(1, 1, 1, 1));
    return *made;
}

// What a view's statistics cost without the pyramid: one pass over every sample in view, for
// its extremes and sums; `value_at(i)` is sample i.
template <typename ValueAt>
void plain_pass(std::size_t count, ValueAt value_at) {
    std::int64_t min = INT64_MAX;
    std::int64_t max = INT64_MIN;
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t value = value_at(i);
        min = value < min ? value : min;
        max = value > max ? value : max;
        sum += static_cast<double>(value);
        squares += static_cast<double>(value) * static_cast<double>(value);
    }
    benchmark::DoNotOptimize(min);
    benchmark::DoNotOptimize(max);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(squares);
}

void BM_PlainPass(benchmark::State& state) {
    const std::vector<std::int64_t>& starts = cycles()->starts;
    for (auto _ : state) {
        plain_pass(starts.size() - 1, [&](std::size_t i) { return starts[i + 1] - starts[i]; });
    }
}
BENCHMARK(BM_PlainPass)->Unit(benchmark::kMicrosecond);

// The whole recording in view, and a view whose edges fall inside blocks.
void BM_Statistics(benchmark::State& state) {
    serie();  // built before timing starts
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorl::compute_statistics(serie(), -1.0, 1e9));
        benchmark::DoNotOptimize(quorl::compute_statistics(serie(), 1234.56789, 9876.54321));
    }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kCurves = 300;
constexpr std::size_t kCycles = 10'000;

// 300 recordings of 10 s of a 1 kHz task, as viewer_scale_bench writes them: jitter of some
// microseconds and an overrun of 100 to 400 us now and then.
const std::vector<std::shared_ptr<quorl::Serie>>& curves() {
    static const std::vector<std::shared_ptr<quorl::Serie>> made = [] {
        std::vector<std::shared_ptr<quorl::Serie>> list;
        std::mt19937_64 random(7);
        std::normal_distribution<double> jitter(0.0, 15'000.0);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<std::int64_t> overrun(100'000, 400'000);
        for (std::size_t c = 0; c < kCurves; ++c) {
            auto table = std::make_shared<quorl::CycleTable>();
            table->starts.resize(kCycles);
            for (std::size_t i = 0; i < kCycles; ++i) {
                table->starts[i] = static_cast<std::int64_t>(i) * 1'000'000 +
                                   static_cast<std::int64_t>(jitter(random)) +
                                   (chance(random) < 0.001 ? overrun(random) : 0);
            }
            std::sort(table->starts.begin(), table->starts.end());
            table->period_ns = 1'000'000;
            list.push_back(quorl::Serie::jitter("task", table, ImVec4(1, 1, 1, 1)));
            list.back()->over_limit_ns = table->period_ns;
        }
        return list;
    }();
    return made;
}

// A plain pass over every sample of the 300 curves.
void BM_ManyCurvesPlainPass(benchmark::State& state) {
    const auto& list = curves();
    for (auto _ : state) {
        for (const auto& curve : list) {
            plain_pass(curve->size(), [&](std::size_t i) { return curve->y_ns(i); });
        }
    }
}
BENCHMARK(BM_ManyCurvesPlainPass)->Unit(benchmark::kMicrosecond);

// The worker's computation for the whole view of the 300 curves, as the viewer starts it.
void BM_ManyCurvesStatistics(benchmark::State& state) {
    const auto& list = curves();
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorl::compute_statistics(list, -1.0, 11.0));
    }
}
BENCHMARK(BM_ManyCurvesStatistics)->Unit(benchmark::kMicrosecond);

// The same without the distribution, as the viewer computes it while nothing shows that.
void BM_ManyCurvesSummary(benchmark::State& state) {
    const auto& list = curves();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            quorl::compute_statistics(list, -1.0, 11.0, quorl::Distribution::Skip));
    }
}
BENCHMARK(BM_ManyCurvesSummary)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        if (r.time("BM_PlainPass") > 0) {
            std::printf("\n%zu samples in view\n", kSamples);
            // Two views per iteration against one pass.
            quorl::bench::print_ratio("statistics over the view", r.time("BM_Statistics") / 2 / r.time("BM_PlainPass"),
                                      0.05, "one pass over the samples in view");
        }
        if (r.time("BM_ManyCurvesPlainPass") > 0) {
            std::printf("\n%zu curves of %zu samples in view\n", kCurves, kCycles - 1);
            quorl::bench::print_ratio(
                "statistics of one view of many curves",
                r.time("BM_ManyCurvesStatistics") / r.time("BM_ManyCurvesPlainPass"), 0.0,
                "one pass over the samples in view");
            quorl::bench::print_ratio(
                "statistics of one view of many curves, no distribution",
                r.time("BM_ManyCurvesSummary") / r.time("BM_ManyCurvesPlainPass"), 0.05,
                "one pass over the samples in view");
        }
    });
}
