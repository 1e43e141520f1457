// Preparing a series for display (120-second chunks plus the 8000-point downsampled copy)
// against a plain copy of the same 10 million points, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "viewer/serie.h"

namespace {

const std::vector<quorl::Point>& points() {
    // A 1 kHz task's jitter over 10 000 s.
    static const std::vector<quorl::Point> data = [] {
        std::vector<quorl::Point> p(10'000'000);
        for (std::size_t i = 0; i < p.size(); ++i) {
            p[i] = {static_cast<double>(i) * 0.001, 1.0 + 0.05 * std::sin(static_cast<double>(i) * 0.37)};
        }
        return p;
    }();
    return data;
}

void BM_PlainCopy(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<quorl::Point> copy(points());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_SeriePreparation(benchmark::State& state) {
    for (auto _ : state) {
        auto chunks = quorl::make_chunks(points());
        auto shown = quorl::downsample(points(), quorl::Serie::kDisplayPoints);
        benchmark::DoNotOptimize(chunks.data());
        benchmark::DoNotOptimize(shown.data());
    }
}
BENCHMARK(BM_SeriePreparation)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        if (r.time("BM_PlainCopy") > 0) {
            quorl::bench::print_ratio("series preparation, 10 M points",
                                      r.time("BM_SeriePreparation") / r.time("BM_PlainCopy"), 3,
                                      "plain copy of the points");
        }
    });
}
