// Opening a long recording in the viewer against what it cannot avoid. A tick file of
// --ticks=N ticks (default 100 million: 400 MB) is written once by a real Probe (the same file
// as stats_bench's) and read into the page cache; then the benchmarks time a plain loop of
// read() calls over it, the analysis `quorl stats` runs over it, and `load_recording`, which
// reads it into the viewer's cycle table and builds both curves with their pyramids: what
// quorl_gui does before its first frame with the file, without the window. The ratios are
// printed at the end, since absolute times on a shared machine are noise.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "analysis/recording_stats.h"
#include "core/log.h"
#include "long_recording.h"
#include "ratio_reporter.h"
#include "viewer/recording_loader.h"

namespace {

std::int64_t g_ticks = 100'000'000;
std::string g_path;

void BM_ReadFile(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = quorl::bench::read_all(g_path);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// As `quorl stats` runs it: the work shared between threads.
void BM_Stats(benchmark::State& state) {
    quorl::AnalysisOptions options;
    options.read_ahead = true;
    for (auto _ : state) {
        quorl::RecordingStats stats;
        const std::string problem = quorl::analyse_file(g_path, options, stats).message();
        if (!problem.empty() || static_cast<std::int64_t>(stats.ticks) != g_ticks) {
            state.SkipWithError("the analysis did not read every tick");
            break;
        }
        benchmark::DoNotOptimize(stats.jitter.percentiles.data());
    }
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewerLoad(benchmark::State& state) {
    for (auto _ : state) {
        const std::atomic<bool> cancel{false};
        std::atomic<std::int64_t> bytes_read{0};
        quorl::LoadOutcome outcome = quorl::load_recording(g_path, cancel, bytes_read);
        if (outcome.status != quorl::LoadStatus::Loaded ||
            outcome.recording->up_serie->size() != static_cast<std::size_t>(g_ticks / 2)) {
            state.SkipWithError("the viewer did not load every cycle");
            break;
        }
        benchmark::DoNotOptimize(outcome.recording->diff_range);
        // The recording's memory is given back outside the timing, as the viewer keeps it.
        state.PauseTiming();
        outcome.recording.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ViewerLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes --ticks=N out of the arguments before Google Benchmark sees them.
void take_own_flags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ticks=", 8) == 0) {
            g_ticks = std::strtoll(argv[i] + 8, nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    take_own_flags(argc, argv);
    if (g_ticks < 20) {
        std::fprintf(stderr, "--ticks must be at least 20\n");
        return 1;
    }
    // The loader's header lines and "loaded in" lines would interleave with the report.
    quorl::set_log_sink([](std::string_view) {});
    g_path = quorl::bench::long_recording(g_ticks);
    quorl::bench::read_all(g_path);  // into the page cache, so that every benchmark reads memory
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        const double read_ms = r.time("BM_ReadFile");
        const double stats_ms = r.time("BM_Stats");
        const double load_ms = r.time("BM_ViewerLoad");
        if (read_ms <= 0 || stats_ms <= 0 || load_ms <= 0) {
            return;
        }
        const std::string size = quorl::bench::ticks_text(g_ticks);
        std::printf("\nratios (same run, %s):\n", size.c_str());
        quorl::bench::print_ratio(("viewer loading, " + size).c_str(), load_ms / read_ms, 0,
                                  "read() of the same cached file");
        quorl::bench::print_ratio(("viewer loading / quorl stats analysis, " + size).c_str(),
                                  load_ms / stats_ms, 0,
                                  "the analysis of quorl stats on the same file");
    });
}
