#pragma once

// Every benchmark here prints its figures as ratios to a baseline measured in the same run,
// because absolute times on a shared machine are noise. This reporter keeps each benchmark's
// time and counters (the median with --benchmark_repetitions, else the single run) so that a
// program can print its ratios after Google Benchmark's own report.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorl::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || has_median_[name])) {
                continue;
            }
            has_median_[name] = has_median_[name] || median;
            auto& figures = figures_[name];
            figures.time = run.GetAdjustedRealTime();
            for (const auto& [counter, value] : run.counters) {
                figures.counters[counter] = value.value;
            }
        }
    }

    // The benchmark's time in its own unit; 0 when it did not run.
    double time(const std::string& name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? 0.0 : it->second.time;
    }
    // One of its counters; 0 when absent.
    double counter(const std::string& name, const std::string& counter_name) const {
        const auto it = figures_.find(name);
        if (it == figures_.end()) {
            return 0.0;
        }
        const auto c = it->second.counters.find(counter_name);
        return c == it->second.counters.end() ? 0.0 : c->second;
    }

private:
    struct Figures {
        double time = 0.0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Figures> figures_;
    std::map<std::string, bool> has_median_;
};

// Prints one figure as a line that bench/run_all.py gathers into the table of every benchmark:
// "ratio: FIGURE: VALUE | goal: GOAL | baseline: BASELINE". `goal` is the largest acceptable
// value, 0 for none.
inline void print_ratio(const char* figure, double value, double goal, const char* baseline) {
    char goal_text[32] = "-";
    if (goal > 0) {
        std::snprintf(goal_text, sizeof goal_text, "<= %g", goal);
    }
    std::printf("ratio: %s: %.3f | goal: %s | baseline: %s\n", figure, value, goal_text, baseline);
}

// A count that must reach `least` (a capacity, not a cost), in the same line format with the
// goal ">= least".
inline void print_count(const char* figure, double value, double least, const char* unit) {
    std::printf("ratio: %s: %.0f | goal: >= %g | baseline: %s\n", figure, value, least, unit);
}

// Initialises Google Benchmark with the remaining arguments, runs what is registered and then
// `print_ratios`. Returns the process exit status.
inline int run_benchmarks(int argc, char** argv, const std::function<void(const RatioReporter&)>& print_ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorl::bench
