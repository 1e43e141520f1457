// Times the native jitter and up-time generators over one tick file; the Python comparison
// (python_series_bench.py) runs this on the same file in the same run.
// Usage: series_native FILE [REPEATS]   prints "diff_ms up_ms" (best of REPEATS)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/file.h"
#include "core/parser.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    auto file = std::make_unique<quorl::File>(argv[1]);
    if (file->open(quorl::access::Read)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    quorl::Parser parser(std::move(file));
    parser.load_header();
    if (!parser.load_samples()) {
        std::fprintf(stderr, "no ticks in %s\n", argv[1]);
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    double best_diff = 1e300;
    double best_up = 1e300;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = Clock::now();
        auto diff = parser.generate_times_diff();
        auto t1 = Clock::now();
        auto up = parser.generate_times_up();
        auto t2 = Clock::now();
        best_diff = std::min(best_diff, std::chrono::duration<double, std::milli>(t1 - t0).count());
        best_up = std::min(best_up, std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (diff.empty() && up.empty()) {
            return 1;
        }
    }
    std::printf("%.3f %.3f\n", best_diff, best_up);
    return 0;
}
