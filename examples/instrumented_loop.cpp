// A periodic task instrumented with the native probe: it records its own cycles into a tick
// file. Usage: quorl_instrumented_loop OUTPUT.tick [SECONDS] [PERIOD_MS]
//
// The body does a varying amount of work and now and then overruns its period, so that the
// recording shows what jitter looks like.
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>

#include <quorl/file.h>
#include <quorl/probe.h>

namespace {

bool parse_positive(std::string_view text, double& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

// Busy work standing in for a control law: a few microseconds of arithmetic.
double control_step(double state, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        state = std::sin(state) * 0.5 + std::cos(state * 1.5) * 0.5;
    }
    return state;
}

timespec to_timespec(std::chrono::nanoseconds t) {
    return {static_cast<time_t>(t.count() / 1'000'000'000),
            static_cast<long>(t.count() % 1'000'000'000)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: %s OUTPUT.tick [SECONDS=3] [PERIOD_MS=1]\n", argv[0]);
        return argc < 2 || argc > 4 ? 2 : 0;
    }
    const std::string path = argv[1];
    double seconds = 3.0;
    double period_ms = 1.0;
    if ((argc > 2 && !parse_positive(argv[2], seconds)) ||
        (argc > 3 && !parse_positive(argv[3], period_ms))) {
        std::fprintf(stderr, "SECONDS and PERIOD_MS must be positive numbers\n");
        return 2;
    }

    auto file = std::make_unique<quorl::File>(path);
    if (const auto error = file->open(quorl::access::Write | quorl::access::Truncate)) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.message().c_str());
        return 1;
    }

    const auto period = std::chrono::nanoseconds{static_cast<long long>(period_ms * 1e6)};
    const auto cycles = static_cast<long>(seconds * 1e9 / static_cast<double>(period.count()));
    long overruns = 0;
    {
        quorl::Probe probe;
        probe.init("instrumented_loop", "control", quorl::since_epoch(), period, 0,
                   std::move(file));

        std::mt19937 random(12345);
        std::uniform_int_distribution<int> work(50, 300);
        std::uniform_int_distribution<int> percent(0, 999);
        double state = 0.1;
        // Absolute deadlines on the same wall clock as the ticks, so sleeping never drifts.
        auto next = quorl::since_epoch();
        for (long cycle = 0; cycle < cycles; ++cycle) {
            {
                quorl::ProbeGuard guard(probe);
                int iterations = work(random);
                if (percent(random) < 2) {  // about two cycles in a thousand overrun
                    iterations *= 40;
                    ++overruns;
                }
                state = control_step(state, iterations);
            }
            next += period;
            const auto deadline = to_timespec(next);
            clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr);
        }
        if (state > 2.0) {  // keeps the work from being optimised away
            std::puts("");
        }
    }  // the probe flushes, writes the end-of-stream sentinel and closes the file here

    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    std::printf("recorded %ld cycles (%ld forced overruns) at %.3g ms to %s (%llu bytes)\n", cycles,
                overruns, period_ms, std::filesystem::absolute(path).c_str(),
                static_cast<unsigned long long>(error ? 0 : size));
    return 0;
}
