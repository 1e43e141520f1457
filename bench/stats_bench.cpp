// `quorl stats` against the read it cannot avoid. A tick file of --ticks=N ticks (default
// 100 million: 400 MB) is written once by a real Probe and read into the page cache; then the
// benchmarks time a plain loop of read() calls over it, of the size the analysis reads with,
// and the analysis that `quorl stats` runs (analyse_file: every figure of both series). The
// ratio to the plain read is printed at the end, since absolute times on a shared machine are
// noise.
//
// Peak memory is that of the real program: `quorl stats --json` (found next to this program's
// build folder, or given with --quorl=PATH) runs as a child process over the file and over one
// of a tenth of its length, and its maximum resident set size is reported for both, to show
// that it does not grow with the recording.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/recording_stats.h"
#include "analysis/tick_reader.h"
#include "core/file.h"
#include "core/probe.h"
#include "long_recording.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using quorl::bench::read_all;
using quorl::bench::ticks_text;

std::int64_t g_ticks = 100'000'000;
std::string g_path;
std::string g_small_path;
std::string g_quorl;

void BM_ReadFile(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = read_all(g_path);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The analysis of `quorl stats`: with the reads on a second thread, as the program runs it, or
// all on one.
void analyse(benchmark::State& state, bool read_ahead) {
    quorl::AnalysisOptions options;
    options.read_ahead = read_ahead;
    for (auto _ : state) {
        quorl::RecordingStats stats;
        const std::string problem = quorl::analyse_file(g_path, options, stats).message();
        if (!problem.empty() || static_cast<std::int64_t>(stats.ticks) != g_ticks) {
            state.SkipWithError("the analysis did not read every tick");
            break;
        }
        benchmark::DoNotOptimize(stats.jitter.percentiles.data());
    }
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(g_ticks),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Stats(benchmark::State& state) {
    analyse(state, true);
}
void BM_StatsOneThread(benchmark::State& state) {
    analyse(state, false);
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `quorl ARGS...` with its standard output discarded; returns its peak resident set in
// MiB and its wall time in ms, or a negative size when it failed.
std::pair<double, double> run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(g_quorl.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, g_quorl.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    if (spawned != 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return {-1.0, 0.0};
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    return {static_cast<double>(usage.ru_maxrss) / 1024.0, ms};
}

std::pair<double, double> run_program(const std::string& path) {
    return run_program({"stats", "--json", path});
}

// `quorl export --format csv` of `path` into a file in memory (/dev/shm where there is one):
// megabytes of output per second of wall time, the best of three; negative when it failed.
double export_rate(const std::string& path) {
    const std::filesystem::path folder =
        std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    const std::string output = (folder / "quorl_export_bench.csv").string();
    double best = -1.0;
    for (int run = 0; run < 3; ++run) {
        const double ms = run_program({"export", path, "--format", "csv", "-o", output}).second;
        std::error_code error;
        const auto bytes = std::filesystem::file_size(output, error);
        if (error || ms <= 0) {
            break;
        }
        best = std::max(best, static_cast<double>(bytes) / 1e6 / (ms / 1e3));
    }
    std::filesystem::remove(output);
    return best;
}

// Takes --ticks=N and --quorl=PATH out of the arguments before Google Benchmark sees them.
void take_own_flags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ticks=", 8) == 0) {
            g_ticks = std::strtoll(argv[i] + 8, nullptr, 10);
        } else if (std::strncmp(argv[i], "--quorl=", 8) == 0) {
            g_quorl = argv[i] + 8;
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
    if (g_quorl.empty()) {
        g_quorl = (std::filesystem::absolute(argv[0]).parent_path().parent_path() / "cli" / "quorl")
                      .string();
    }
    g_path = quorl::bench::long_recording(g_ticks);
    g_small_path = quorl::bench::long_recording(g_ticks / 10);
    read_all(g_path);  // into the page cache, so that every benchmark reads from memory
    // The program's peak memory before the benchmarks run: a child's peak resident set starts
    // at its parent's (Linux keeps the larger one across exec), and the benchmarks leave this
    // process with their buffers, threads and arenas.
    double peak = 0;
    for (int run = 0; run < 3 && std::filesystem::exists(g_quorl); ++run) {
        peak = std::max(peak, run_program(g_path).first);
    }
    const double small_peak =
        std::filesystem::exists(g_quorl) ? run_program(g_small_path).first : 0.0;

    return quorl::bench::run_benchmarks(
        argc, argv, [peak, small_peak](const quorl::bench::RatioReporter& r) {
            const double read_ms = r.time("BM_ReadFile");
            if (read_ms <= 0) {
                return;
            }
            using quorl::bench::print_ratio;
            const std::string size = ticks_text(g_ticks);
            std::printf("\nratios (same run, %lld ticks):\n", static_cast<long long>(g_ticks));
            print_ratio(("quorl stats analysis, " + size).c_str(), r.time("BM_Stats") / read_ms, 2,
                        "read() of the same cached file");
            print_ratio(("quorl stats analysis on one thread, " + size).c_str(),
                        r.time("BM_StatsOneThread") / read_ms, 0, "read() of the same cached file");

            if (!std::filesystem::exists(g_quorl)) {
                std::printf("%s not built: no figure for the program\n", g_quorl.c_str());
                return;
            }
            // The best of three runs: the machine is shared.
            double best_ms = 0;
            for (int run = 0; run < 3; ++run) {
                const auto [mib, ms] = run_program(g_path);
                if (mib < 0 || peak < 0) {
                    std::printf("quorl stats failed on %s\n", g_path.c_str());
                    return;
                }
                best_ms = run == 0 ? ms : std::min(best_ms, ms);
            }
            print_ratio(("quorl stats program, " + size).c_str(), best_ms / read_ms, 0,
                        "read() of the same cached file (whole process)");
            char baseline[128];
            std::snprintf(baseline, sizeof baseline, "MiB of max RSS (%.1f MiB at %s)", small_peak,
                          ticks_text(g_ticks / 10).c_str());
            std::printf("ratio: quorl stats peak memory, %s: %.1f | goal: <= 64 | baseline: %s\n",
                        size.c_str(), peak, baseline);
            quorl::bench::print_count(("quorl export csv, " + ticks_text(g_ticks / 10)).c_str(),
                                      export_rate(g_small_path), 100, "MB of output per second");
        });
}
