#pragma once

// The long recording the benchmarks of reading share: a tick file of a 1 kHz task written once
// by a real Probe, kept in the temporary folder under a name that carries its tick count.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/tick_reader.h"
#include "core/file.h"
#include "core/probe.h"

namespace quorl::bench {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC

// Tick k of a 1 kHz task: cycles start within 20 us of their slot and last 150 to 250 us; one
// cycle in a thousand starts up to 400 us late.
struct TickClock {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::chrono::nanoseconds slot = kStart + 3ms;
    std::chrono::nanoseconds start{};

    std::chrono::nanoseconds tick(std::int64_t k) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto random = static_cast<std::int64_t>(state >> 33);
        if (k % 2 == 0) {
            slot += 1ms;
            const std::int64_t late = random % 1000 == 0 ? random % 400'000 : 0;
            start = slot + std::chrono::nanoseconds{random % 20'000 + late};
            return start;
        }
        return start + 150us + std::chrono::nanoseconds{random % 100'000};
    }
};

inline void write_file(const std::string& path, std::int64_t ticks) {
    auto file = std::make_unique<quorl::File>(path + ".partial");
    if (file->open(quorl::access::Write | quorl::access::Truncate)) {
        std::fprintf(stderr, "cannot create %s.partial\n", path.c_str());
        std::exit(1);
    }
    {
        quorl::Probe probe;
        probe.init("bench", "loop", kStart, 1ms, 50, std::move(file));
        TickClock clock;
        for (std::int64_t k = 0; k < ticks; ++k) {
            probe.log(clock.tick(k));
        }
    }
    std::filesystem::rename(path + ".partial", path);
}

// The file is reused while one of that name exists: its name carries the tick count, and it
// is renamed into place only once complete.
inline void ensure_file(const std::string& path, std::int64_t ticks) {
    if (std::filesystem::exists(path)) {
        std::fprintf(stderr, "reusing %s\n", path.c_str());
        return;
    }
    std::fprintf(stderr, "writing %s: %lld ticks ...\n", path.c_str(),
                 static_cast<long long>(ticks));
    write_file(path, ticks);
}

inline std::int64_t read_all(const std::string& path) {
    auto file = std::make_unique<quorl::File>(path);
    if (file->open(quorl::access::Read)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    static std::vector<char> buffer(quorl::TickReader::kBufferBytes);
    std::int64_t total = 0;
    for (long n; (n = file->read(buffer.data(), static_cast<long>(buffer.size()))) > 0;) {
        total += n;
    }
    return total;
}

// "100 M ticks", "2.5 M ticks", "800 ticks".
inline std::string ticks_text(std::int64_t ticks) {
    char text[32];
    if (ticks >= 1'000'000) {
        std::snprintf(text, sizeof text, "%g M ticks", static_cast<double>(ticks) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%lld ticks", static_cast<long long>(ticks));
    }
    return text;
}

// The file of `ticks` ticks in the temporary folder ($TMPDIR or /tmp), written if missing.
inline std::string long_recording(std::int64_t ticks) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    const std::string path =
        (folder / ("quorl_stats_bench_" + std::to_string(ticks) + ".tick")).string();
    ensure_file(path, ticks);
    return path;
}

}  // namespace quorl::bench
