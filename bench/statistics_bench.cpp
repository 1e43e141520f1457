// Statistics over 100 million samples in view, from the curve's pyramid, against one plain
// pass over the same samples, in the same run.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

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

// What a view's statistics cost without the pyramid: one pass over every sample in view.
void BM_PlainPass(benchmark::State& state) {
    const std::vector<std::int64_t>& starts = cycles()->starts;
    for (auto _ : state) {
        std::int64_t min = INT64_MAX;
        std::int64_t max = INT64_MIN;
        double sum = 0.0;
        double squares = 0.0;
        for (std::size_t i = 1; i < starts.size(); ++i) {
            const std::int64_t value = starts[i] - starts[i - 1];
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
}
BENCHMARK(BM_PlainPass)->Unit(benchmark::kMicrosecond);

// The whole recording in view, and a view whose edges fall inside blocks.
void BM_Statistics(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorl::compute_statistics(serie(), -1.0, 1e9));
        benchmark::DoNotOptimize(quorl::compute_statistics(serie(), 1234.56789, 9876.54321));
    }
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    serie();  // built before timing starts
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        if (r.time("BM_PlainPass") > 0) {
            std::printf("\n%zu samples in view\n", kSamples);
            // Two views per iteration against one pass.
            quorl::bench::print_ratio("statistics over the view", r.time("BM_Statistics") / 2 / r.time("BM_PlainPass"),
                                      0.05, "one pass over the samples in view");
        }
    });
}
