// The probe's hot path against the clock read it cannot avoid: one bare system_clock::now(),
// Probe::log in steady state into a NullIO, and one ProbeGuard cycle against two bare clock
// reads. The ratios are printed at the end, since absolute times on a shared machine are noise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "core/null_io.h"
#include "core/probe.h"
#include "ratio_reporter.h"

namespace {

std::unique_ptr<quorl::Probe> make_probe() {
    auto probe = std::make_unique<quorl::Probe>();
    auto endpoint = std::make_unique<quorl::NullIO>();
    endpoint->open(quorl::access::Write);
    probe->init("bench", "loop", quorl::since_epoch(), std::chrono::milliseconds{1}, 0,
                std::move(endpoint));
    return probe;
}

void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
    }
}
BENCHMARK(BM_ClockRead);

void BM_TwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
    }
}
BENCHMARK(BM_TwoClockReads);

// Log alone, with times advancing like a 1 kHz loop so that batches flush and no reference
// command is needed between them.
void BM_ProbeLog(benchmark::State& state) {
    auto probe = make_probe();
    auto t = quorl::since_epoch();
    probe->log(t);
    for (auto _ : state) {
        t += std::chrono::microseconds{500};
        probe->log(t);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProbeLog);

void BM_ProbeGuardCycle(benchmark::State& state) {
    auto probe = make_probe();
    for (auto _ : state) {
        quorl::ProbeGuard guard(*probe);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProbeGuardCycle);

}  // namespace

int main(int argc, char** argv) {
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        const double clock = r.time("BM_ClockRead");
        const double two_clocks = r.time("BM_TwoClockReads");
        if (clock <= 0 || two_clocks <= 0) {
            return;
        }
        std::printf("\nratios (same run):\n");
        quorl::bench::print_ratio("Probe::log to a discarding endpoint", r.time("BM_ProbeLog") / clock, 0,
                                  "one clock read");
        quorl::bench::print_ratio("ProbeGuard cycle", r.time("BM_ProbeGuardCycle") / two_clocks, 1.15,
                                  "two clock reads");
    });
}
