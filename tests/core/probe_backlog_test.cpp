// A probe on a non-blocking endpoint whose peer falls behind: it never waits, keeps what the
// endpoint does not take yet, and when its buffer is full leaves out whole cycles, counted, so
// that no cycle in the stream pairs ticks across a hole.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/parser.h"
#include "core/probe.h"
#include "support/case_name.h"
#include "support/recording_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::nanoseconds;
using testing::TempDir;

constexpr nanoseconds kStart{1'700'000'000'000'000'000};
constexpr nanoseconds kPeriod{1'000'000};

// The peer's side: whether it takes bytes now, how many per call, and all it took.
struct Tap {
    bool open = true;
    bool interrupt = false;  // waits end in an exception, as a signal ends one from Python
    long per_call = LONG_MAX;
    std::vector<std::uint8_t> taken;
};

// A non-blocking socket in miniature: takes what the tap lets through, else EAGAIN.
class ThrottledIO final : public AbstractIO {
public:
    explicit ThrottledIO(std::shared_ptr<Tap> tap)
        : AbstractIO(access::Write | access::NonBlocking, access::Write | access::NonBlocking),
          tap_(std::move(tap)) {}
    long read(void*, long) override { return -1; }
    std::error_code wait_writable(std::chrono::milliseconds) override {
        if (tap_->interrupt) {
            throw Interrupted{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
        return {};
    }
    struct Interrupted {};
    long write(const void* data, long size) override {
        if (!tap_->open) {
            errno = EAGAIN;
            return -1;
        }
        const long n = std::min(size, tap_->per_call);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        tap_->taken.insert(tap_->taken.end(), bytes, bytes + n);
        return n;
    }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

private:
    std::shared_ptr<Tap> tap_;
};

// Tick i of a 1 ms task with 300 us of work, in ns since the epoch.
nanoseconds tick(std::int64_t i) { return kStart + (i / 2) * kPeriod + (i % 2) * nanoseconds{300'000}; }

std::unique_ptr<Parser> parse(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir.file("stream.tick");
    testing::write_bytes(path, bytes);
    auto file = std::make_unique<File>(path);
    EXPECT_FALSE(file->open(access::Read));
    auto parser = std::make_unique<Parser>(std::move(file));
    parser->load_header();
    parser->load_samples();
    return parser;
}

TEST(ProbeBacklog, APeerThatKeepsUpGetsTheSameBytesAsABlockingOne) {
    for (const long per_call : {LONG_MAX, 7L}) {
        SCOPED_TRACE(per_call);
        auto tap = std::make_shared<Tap>();
        tap->per_call = per_call;  // partial writes are completed from the backlog
        auto log = std::make_shared<testing::WriteLog>();
        {
            Probe throttled;
            Probe blocking;
            throttled.init("p", "t", kStart, kPeriod, 1, std::make_unique<ThrottledIO>(tap));
            blocking.init("p", "t", kStart, kPeriod, 1, std::make_unique<testing::RecordingIO>(log));
            for (std::int64_t i = 0; i < 5000; ++i) {
                throttled.log(tick(i) + (i == 3000 ? nanoseconds{5'000'000'000} : nanoseconds{0}));
                blocking.log(tick(i) + (i == 3000 ? nanoseconds{5'000'000'000} : nanoseconds{0}));
            }
        }
        EXPECT_EQ(tap->taken, log->bytes());
    }
}

struct StallCase {
    std::string what;
    std::int64_t ticks;
    std::vector<std::pair<std::int64_t, std::int64_t>> stalls;  // [from, to) tick indices
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.what; }
};

class ProbeBacklogStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(ProbeBacklogStall, HolesHoldWholeCyclesAndAreCounted) {
    const StallCase& c = GetParam();
    auto tap = std::make_shared<Tap>();
    std::uint64_t dropped = 0;
    {
        Probe probe;
        probe.init("p", "t", kStart, kPeriod, 1, std::make_unique<ThrottledIO>(tap));
        for (std::int64_t i = 0; i < c.ticks; ++i) {
            tap->open = std::none_of(c.stalls.begin(), c.stalls.end(),
                                     [i](auto s) { return i >= s.first && i < s.second; });
            probe.log(tick(i));
        }
        tap->open = true;
        probe.close();
        dropped = probe.dropped_ticks();
        EXPECT_EQ(probe.logged_ticks(), static_cast<std::uint64_t>(c.ticks));
    }
    TempDir dir;
    const auto parser = parse(dir, tap->taken);
    EXPECT_TRUE(parser->ended_cleanly()) << "the stream must read to its end";

    // Every cycle that arrived is one that was logged, start and end together: ticks 2k and
    // 2k + 1 of the stream are ticks 2j and 2j + 1 of the task.
    const auto& received = parser->samples();
    ASSERT_EQ(received.size() % 2, 0u);
    std::int64_t logged = 0;
    std::size_t holes = 0;
    for (std::size_t p = 0; p < received.size(); p += 2) {
        const std::int64_t before = logged;
        while (logged < c.ticks && (tick(logged) - kStart).count() != received[p]) {
            logged += 2;
        }
        ASSERT_LT(logged + 1, c.ticks) << "cycle " << p / 2 << " was never logged";
        ASSERT_EQ(received[p + 1], (tick(logged + 1) - kStart).count()) << "cycle " << p / 2 << " pairs ticks across a hole";
        holes += logged != before ? 1 : 0;
        logged += 2;
    }
    EXPECT_GE(holes, 1u);
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(c.ticks) - received.size());
}

// The probe's buffer holds 65 536 words: stalls longer than that leave holes.
INSTANTIATE_TEST_SUITE_P(
    Stalls, ProbeBacklogStall,
    ::testing::Values(StallCase{"one long stall", 300'000, {{10'000, 160'000}}},
                      StallCase{"stalls of odd and even lengths",
                                600'000,
                                {{20'000, 153'333}, {180'000, 331'111}, {350'000, 490'001}}},
                      StallCase{"stall right after start", 300'000, {{1, 140'001}}},
                      StallCase{"brief openings inside a stall",
                                500'000,
                                {{10'000, 150'000}, {150'003, 290'000}, {290'001, 420'000}}}),
    testing::NameFromWhat());

// Ending the stream waits a bounded time for a slow endpoint: everything arrives when it
// recovers in time, and what it never takes is counted as dropped.
TEST(ProbeClose, WaitsForASlowEndpointAndCountsWhatItNeverTakes) {
    for (const bool recovers : {true, false}) {
        SCOPED_TRACE(recovers ? "recovers" : "never takes more");
        auto tap = std::make_shared<Tap>();
        Probe probe;
        probe.init("p", "t", kStart, kPeriod, 1, std::make_unique<ThrottledIO>(tap));
        tap->open = false;
        for (std::int64_t i = 0; i < 28'000; ++i) {
            probe.log(tick(i));
        }
        std::thread opener;
        if (recovers) {
            opener = std::thread([tap] {
                std::this_thread::sleep_for(std::chrono::milliseconds{200});
                tap->open = true;
            });
        }
        probe.close();
        if (opener.joinable()) {
            opener.join();
        }
        EXPECT_EQ(probe.dropped_ticks(), recovers ? 0u : 28'000u);
        if (recovers) {
            TempDir dir;
            const auto parser = parse(dir, tap->taken);
            EXPECT_EQ(parser->samples().size(), 28'000u);
            EXPECT_TRUE(parser->ended_cleanly());
        }
    }
}

// Whatever the stream's state (no endpoint, a failed one, a closed stream, times near the
// end of the clock's range), logging never stores outside the buffer: under AddressSanitizer
// any such store fails the test.
TEST(ProbeStates, LoggingStaysInsideTheBufferInEveryState) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    for (const int state : {0, 1, 2}) {
        SCOPED_TRACE(state);
        auto log = std::make_shared<testing::WriteLog>();
        Probe probe;
        if (state >= 1) {
            probe.init("p", "t", kStart, kPeriod, 1, std::make_unique<testing::RecordingIO>(log));
        }
        if (state == 1) {
            log->accept_plan.assign(log->writes.size(), 1 << 20);
            log->accept_plan.push_back(-1);  // the endpoint fails
            probe.log(kStart);
            probe.flush();
            EXPECT_FALSE(probe.recording());
        }
        if (state == 2) {
            probe.close();
        }
        for (std::int64_t i = 0; i < 200'000; ++i) {
            probe.log(nanoseconds{kLowest + 1 + i});
        }
    }
}

// Ending the stream is final even when its wait for the endpoint was interrupted: ticks logged
// afterwards are dropped, never written behind the sentinel.
TEST(ProbeClose, NothingFollowsTheSentinel) {
    auto tap = std::make_shared<Tap>();
    Probe probe;
    probe.init("p", "t", kStart, kPeriod, 1, std::make_unique<ThrottledIO>(tap));
    tap->open = false;
    tap->interrupt = true;
    for (std::int64_t i = 0; i < 10; ++i) {
        probe.log(tick(i));
    }
    EXPECT_THROW(probe.close(), ThrottledIO::Interrupted);
    for (std::int64_t i = 10; i < 20; ++i) {
        probe.log(tick(i));
    }
    EXPECT_EQ(probe.dropped_ticks(), 10u);
    tap->open = true;
    tap->interrupt = false;
    probe.close();
    TempDir dir;
    const auto parser = parse(dir, tap->taken);
    EXPECT_EQ(parser->samples().size(), 10u);
    ASSERT_TRUE(parser->ended_cleanly());
    EXPECT_EQ(parser->stream_stop().position + 4, static_cast<std::int64_t>(tap->taken.size()));
}

// Commands, however many, leave room for the end of the cycle under way, so a cycle's start
// never goes out without its end.
TEST(ProbeCommands, NeverTakeTheRoomOfACyclesEnd) {
    auto tap = std::make_shared<Tap>();
    std::uint64_t dropped = 0;
    {
        Probe probe;
        probe.init("p", "t", kStart, kPeriod, 1, std::make_unique<ThrottledIO>(tap));
        tap->open = false;
        probe.log(tick(0));
        for (int i = 0; i < 40'000; ++i) {
            probe.update_priority(i);
        }
        probe.log(tick(1));
        tap->open = true;
        probe.close();
        dropped = probe.dropped_ticks();
    }
    TempDir dir;
    const auto parser = parse(dir, tap->taken);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(parser->samples(), (std::vector<std::int64_t>{0, (tick(1) - kStart).count()}));
}

}  // namespace
}  // namespace quorl
