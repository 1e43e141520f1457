// Statistics over 100 million samples in view against a plain loop summing the same values,
// in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "ratio_reporter.h"
#include "viewer/statistics.h"

namespace {

constexpr std::size_t kSamples = 100'000'000;

// 100 M samples of a 10 kHz task: 10 000 s in 84 chunks of 120 s.
const quorl::Serie& serie() {
    static const std::unique_ptr<quorl::Serie> made = [] {
        std::vector<quorl::Point> points(kSamples);
        for (std::size_t i = 0; i < kSamples; ++i) {
            points[i] = {static_cast<double>(i) * 1e-4, 1.0 + 0.001 * static_cast<double>(i % 97)};
        }
        return std::make_unique<quorl::Serie>("bench", std::move(points), ImVec4(1, 1, 1, 1));
    }();
    return *made;
}

void BM_PlainSum(benchmark::State& state) {
    const auto& chunks = serie().chunks;
    for (auto _ : state) {
        double sum = 0.0;
        for (const auto& chunk : chunks) {
            for (const auto& p : chunk.points) {
                sum += p.y;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainSum)->Unit(benchmark::kMillisecond);

void BM_Statistics(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorl::compute_statistics(serie(), -1.0, 1e9));
    }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    serie();  // built before timing starts
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        if (r.time("BM_PlainSum") > 0) {
            std::printf("\n%zu samples in view\n", kSamples);
            quorl::bench::print_ratio("statistics over the view", r.time("BM_Statistics") / r.time("BM_PlainSum"),
                                      2, "plain loop summing the same values");
        }
    });
}
