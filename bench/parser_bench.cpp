// The parser against the read it cannot avoid: a plain loop of 65536-byte read() calls over a
// tick file in the page cache, then Parser::load_header + load_samples over the same file, then
// the two generators over the parsed ticks. The ratios to the plain read are printed at the
// end, since absolute times on a shared machine are noise.
//
// The file holds --ticks=N ticks (default 100 million: 400 MB of file, 800 MB of samples)
// written by a real Probe into a File, like a 1 kHz loop whose cycles last about 200 µs. It is
// built once under $TMPDIR (or /tmp) and reused while its size matches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "core/file.h"
#include "core/parser.h"
#include "core/probe.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC
constexpr long kReadSize = 65536;

std::int64_t g_ticks = 100'000'000;
std::string g_path;

// Tick k of the recording: even ticks open a 1 ms cycle, odd ones close it about 200 µs later;
// a little deterministic jitter keeps the sample words from being all alike.
struct TickClock {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::chrono::nanoseconds cycle = kStart + 3ms;

    std::chrono::nanoseconds tick(std::int64_t k) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto jitter =
            std::chrono::nanoseconds{static_cast<std::int64_t>((state >> 33) % 20'000)};
        if (k % 2 == 0) {
            cycle += 1ms;
            return cycle + jitter;
        }
        return cycle + 200us + jitter;
    }
};

// The file size a probe produces for these ticks: a 4-byte sample word per tick, 12 bytes
// where the time since the reference does not fit in 31 bits.
std::uintmax_t expected_size() {
    TickClock clock;
    std::int64_t reference = 0;
    std::uintmax_t words = 0;
    for (std::int64_t k = 0; k < g_ticks; ++k) {
        const std::int64_t t = clock.tick(k).count();
        const std::int64_t difference = t - reference;
        if (k == 0 || difference < 0 || difference > 0x7FFFFFFF) {
            reference = t;
            words += 12;
        } else {
            words += 4;
        }
    }
    const auto header = quorl::build_tick_header({}, kStart, "bench", "loop").size();
    return header + 12 + 8 + words + 4;  // period, priority, ticks, sentinel
}

void build_file() {
    const auto size = expected_size();
    std::error_code error;
    if (std::filesystem::file_size(g_path, error) == size) {
        std::fprintf(stderr, "reusing %s (%ju bytes)\n", g_path.c_str(), size);
        return;
    }
    std::fprintf(stderr, "writing %s: %lld ticks ...\n", g_path.c_str(),
                 static_cast<long long>(g_ticks));
    auto file = std::make_unique<quorl::File>(g_path);
    if (file->open(quorl::access::Write | quorl::access::Truncate)) {
        std::fprintf(stderr, "cannot create %s\n", g_path.c_str());
        std::exit(1);
    }
    {
        quorl::Probe probe;
        probe.init("bench", "loop", kStart, 1ms, 0, std::move(file));
        TickClock clock;
        for (std::int64_t k = 0; k < g_ticks; ++k) {
            probe.log(clock.tick(k));
        }
    }
    if (std::filesystem::file_size(g_path) != size) {
        std::fprintf(stderr, "%s has an unexpected size\n", g_path.c_str());
        std::exit(1);
    }
}

std::unique_ptr<quorl::File> open_file() {
    auto file = std::make_unique<quorl::File>(g_path);
    if (file->open(quorl::access::Read)) {
        std::fprintf(stderr, "cannot open %s\n", g_path.c_str());
        std::exit(1);
    }
    return file;
}

std::int64_t read_all() {
    auto file = open_file();
    static std::vector<char> buffer(kReadSize);
    std::int64_t total = 0;
    for (long n; (n = file->read(buffer.data(), kReadSize)) > 0;) {
        total += n;
    }
    return total;
}

std::unique_ptr<quorl::Parser> parse() {
    auto parser = std::make_unique<quorl::Parser>(open_file());
    parser->load_header();
    parser->load_samples();
    return parser;
}

void BM_ReadFile(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = read_all();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(g_ticks),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        auto parser = parse();
        if (static_cast<std::int64_t>(parser->samples().size()) != g_ticks) {
            state.SkipWithError("the parser did not read every tick");
            break;
        }
        benchmark::DoNotOptimize(parser->samples().data());
        state.PauseTiming();  // freeing 800 MB of samples is not parsing
        parser.reset();
        state.ResumeTiming();
    }
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(g_ticks),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

// One of the series generators over the parsed file; freeing its points is not timed.
void generate(benchmark::State& state, std::vector<quorl::Point> (quorl::Parser::*generator)()) {
    auto parser = parse();
    for (auto _ : state) {
        auto points = ((*parser).*generator)();
        benchmark::DoNotOptimize(points.data());
        state.PauseTiming();
        points = {};
        state.ResumeTiming();
    }
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(g_ticks),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
void BM_GenerateTimesDiff(benchmark::State& state) { generate(state, &quorl::Parser::generate_times_diff); }
void BM_GenerateTimesUp(benchmark::State& state) { generate(state, &quorl::Parser::generate_times_up); }
BENCHMARK(BM_GenerateTimesDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerateTimesUp)->Unit(benchmark::kMillisecond)->UseRealTime();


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
    if (g_ticks < 2) {
        std::fprintf(stderr, "--ticks must be at least 2\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    g_path = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
              ("quorl_parser_bench_" + std::to_string(g_ticks) + ".tick"))
                 .string();
    build_file();
    read_all();  // into the page cache, so that every benchmark reads from memory

    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        const double read = r.time("BM_ReadFile");
        if (read <= 0) {
            return;
        }
        // Times are in ms (the benchmarks' unit).
        const double parse_ms = r.time("BM_Parse");
        std::printf("\nratios (same run, %lld ticks):\n", static_cast<long long>(g_ticks));
        using quorl::bench::print_ratio;
        print_ratio("parse (load_header + load_samples)", parse_ms / read, 2, "read() of the same cached file");
        print_ratio("generate_times_diff", r.time("BM_GenerateTimesDiff") / read, 0, "read() of the same cached file");
        print_ratio("generate_times_up", r.time("BM_GenerateTimesUp") / read, 0, "read() of the same cached file");
        if (parse_ms > 0) {
            std::printf("  parsed ticks per second               : %.3g\n",
                        static_cast<double>(g_ticks) / (parse_ms / 1e3));
        }
    });
}
