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

// Collects per-benchmark times so the ratios can be printed after the normal report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for a benchmark; without, its single run.
        for (const auto& run : runs) {
            const auto& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void print_ratios() const {
        const auto get = [&](const std::string& name) {
            const auto it = times_.find(name);
            return it == times_.end() ? 0.0 : it->second;
        };
        const double clock = get("BM_ClockRead");
        const double two_clocks = get("BM_TwoClockReads");
        if (clock <= 0 || two_clocks <= 0) {
            return;
        }
        std::printf("\nratios (same run):\n");
        std::printf("  Probe::log / one clock read         : %.3f\n", get("BM_ProbeLog") / clock);
        std::printf("  ProbeGuard cycle / two clock reads  : %.3f  (goal <= 1.15)\n",
                    get("BM_ProbeGuardCycle") / two_clocks);
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
