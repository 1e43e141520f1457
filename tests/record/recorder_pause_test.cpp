// The recorder's pause for a file system short of space: open files are finished, streams are
// read and dropped while paused, and recording resumes in new files that begin at a cycle
// start, tick for tick.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/recorder.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/probe_stream.h"
#include "support/read_back.h"
#include "support/scripted_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ByteBuilder;
using testing::ProbeStream;
using testing::ReadScript;
using testing::ScriptedIO;
using testing::TempDir;

constexpr nanoseconds kStart{1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC
constexpr const char* kStem = "20240131T235959Z_ctrl_loop";

// Tick `index` of a task with 1 ms cycles and 200 µs of work, `shift` later.
nanoseconds tick_time(int index, nanoseconds shift = nanoseconds{0}) {
    return kStart + milliseconds{1} + milliseconds{index / 2} + nanoseconds{(index % 2) * 200'000} +
           shift;
}

std::vector<std::int64_t> slice(const std::vector<std::int64_t>& all, std::size_t begin,
                                std::size_t end) {
    return {all.begin() + static_cast<std::ptrdiff_t>(begin),
            all.begin() + static_cast<std::ptrdiff_t>(end)};
}

class PauseTest : public ::testing::Test {
  protected:
    std::shared_ptr<ReadScript> connect() {
        auto script = std::make_shared<ReadScript>();
        recorder_.add_client(std::make_unique<ScriptedIO>(script));
        return script;
    }
    // Passes until everything sent so far has been read.
    void drain(const std::shared_ptr<ReadScript>& peer) {
        while (!peer->reads.empty()) {
            recorder_.process();
        }
        recorder_.process();
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    Recorder recorder_{dir_.path().string(), seconds{2}, seconds{2}};
};

struct PauseCase {
    std::string what;
    int before;             // ticks sent before the pause
    std::size_t held_back;  // bytes of the last of them that arrive only during the pause
    int during;             // ticks sent while paused
    nanoseconds gap;        // pause of the task when recording resumes
    int after;              // ticks sent after resuming
};

void PrintTo(const PauseCase& c, std::ostream* out) {
    *out << c.what;
}

class NormalModePause : public PauseTest, public ::testing::WithParamInterface<PauseCase> {};

// The file open at the pause holds every whole record received and the sentinel; nothing of
// what arrives while paused is written; after resuming, the stream goes on in a "_2" file that
// begins at the first cycle start received, with every tick from there on.
TEST_P(NormalModePause, FinishesTheFileAndGoesOnInANewOneAtACycleStart) {
    const auto& c = GetParam();
    ProbeStream probe("ctrl", "loop", kStart);
    auto peer = connect();
    int index = 0;
    for (; index < c.before; ++index) {
        probe.tick(tick_time(index));
    }
    auto bytes = probe.take();
    const std::vector<std::uint8_t> held(bytes.end() - static_cast<std::ptrdiff_t>(c.held_back),
                                         bytes.end());
    bytes.resize(bytes.size() - c.held_back);
    peer->send(bytes);
    drain(peer);

    recorder_.pause();
    EXPECT_TRUE(recorder_.paused());
    const auto finished = testing::read_bytes(file(std::string(kStem) + ".tick"));
    const auto first = testing::read_back(file(std::string(kStem) + ".tick"));
    EXPECT_EQ(first.ticks, slice(probe.logged(), 0,
                                 static_cast<std::size_t>(c.before) - (c.held_back > 0 ? 1 : 0)));
    EXPECT_TRUE(first.ends_with_sentinel);

    peer->send(held);
    for (; index < c.before + c.during; ++index) {
        probe.tick(tick_time(index));
    }
    peer->send(probe.take());
    drain(peer);
    EXPECT_EQ(dir_.file_names(), std::vector<std::string>{std::string(kStem) + ".tick"});
    EXPECT_EQ(testing::read_bytes(file(std::string(kStem) + ".tick")), finished);

    recorder_.resume();
    const auto resumed_at = probe.logged().size();
    for (; index < c.before + c.during + c.after; ++index) {
        probe.tick(tick_time(index, c.gap));
    }
    peer->send(probe.take());
    peer->closed = true;
    drain(peer);

    EXPECT_EQ(testing::read_bytes(file(std::string(kStem) + ".tick")), finished);
    const auto second = testing::read_back(file(std::string(kStem) + "_2.tick"));
    const std::size_t first_start = resumed_at + resumed_at % 2;  // ticks alternate start, end
    EXPECT_EQ(second.ticks, slice(probe.logged(), first_start, probe.logged().size()));
    EXPECT_TRUE(second.ends_with_sentinel);
    EXPECT_EQ(second.thread, "loop");
    EXPECT_EQ(dir_.file_names().size(), 2u);
}

// 5000 ticks are 2.5 s: the stream's own reference changes behind the new file's first cycle,
// so the ticks before are written against the file's reference and the ones after as sent.
INSTANTIATE_TEST_SUITE_P(
    Pauses, NormalModePause,
    ::testing::Values(PauseCase{"between cycles", 2000, 0, 1000, nanoseconds{0}, 5000},
                      PauseCase{"resumed inside a cycle", 2001, 0, 1000, nanoseconds{0}, 5000},
                      PauseCase{"half a record held back", 2000, 2, 1000, nanoseconds{0}, 5000},
                      PauseCase{"stream reference while paused", 2000, 0, 6000, nanoseconds{0},
                                5000},
                      PauseCase{"task stalled when resumed", 2000, 0, 1000, seconds{3}, 5000},
                      PauseCase{"nothing sent while paused", 2000, 0, 0, nanoseconds{0}, 5000},
                      PauseCase{"few ticks after resuming", 2000, 0, 1000, nanoseconds{0}, 7}),
    testing::NameFromWhat());

// The new file announces the period and priority in force when it begins, also when they
// changed while the recorder was paused.
TEST_F(PauseTest, ANewFileStartsWithThePeriodAndPriorityInForce) {
    ProbeStream probe("ctrl", "loop", kStart);
    auto peer = connect();
    probe.tick(tick_time(0));
    probe.tick(tick_time(1));
    peer->send(probe.take());
    drain(peer);
    recorder_.pause();
    probe.probe().update_period(milliseconds{4});
    probe.probe().update_priority(42);
    probe.tick(tick_time(2));
    probe.tick(tick_time(3));
    peer->send(probe.take());
    drain(peer);
    recorder_.resume();
    probe.tick(tick_time(4));
    peer->send(probe.take());
    drain(peer);
    recorder_.close();

    const auto bytes = testing::read_bytes(file(std::string(kStem) + "_2.tick"));
    const auto header_length = build_tick_header(TickTag{}, kStart, "ctrl", "loop").size();
    const auto expected = ByteBuilder()
                              .u32(word::kPeriod)
                              .i64(4'000'000)
                              .u32(word::kPriority)
                              .i32(42)
                              .u32(word::kReference)
                              .i64(tick_time(4).count())
                              .u32(word::kEndOfStream)
                              .bytes();
    ASSERT_GE(bytes.size(), header_length);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header_length),
                                        bytes.end()),
              expected);
}

// A probe that connects while the recorder is paused gets its file when recording resumes,
// from its next cycle start, under its own name.
TEST_F(PauseTest, AStreamThatBeginsWhilePausedIsRecordedFromItsNextCycleStart) {
    recorder_.pause();
    ProbeStream probe("ctrl", "loop", kStart);
    auto peer = connect();
    int index = 0;
    for (; index < 1001; ++index) {
        probe.tick(tick_time(index));
    }
    peer->send(probe.take());
    drain(peer);
    ASSERT_EQ(recorder_.client_count(), 1u);
    EXPECT_EQ(recorder_.client(0).state, Recorder::ClientState::recording);
    EXPECT_TRUE(dir_.file_names().empty());

    recorder_.resume();
    for (; index < 3000; ++index) {
        probe.tick(tick_time(index));
    }
    peer->send(probe.take());
    peer->closed = true;
    drain(peer);
    EXPECT_EQ(dir_.file_names(), std::vector<std::string>{std::string(kStem) + ".tick"});
    const auto file_read = testing::read_back(file(std::string(kStem) + ".tick"));
    EXPECT_EQ(file_read.ticks, slice(probe.logged(), 1002, probe.logged().size()));
    EXPECT_TRUE(file_read.ends_with_sentinel);
}

// The index of `run` inside `all` where it appears whole; -1 when it does not.
long find_run(const std::vector<std::int64_t>& all, const std::vector<std::int64_t>& run) {
    if (run.empty()) {
        return -1;
    }
    const auto at = std::search(all.begin(), all.end(), run.begin(), run.end());
    return at == all.end() ? -1 : static_cast<long>(at - all.begin());
}

// A capture in progress is finished at the pause; an overrun while paused is reported, not
// captured; after resuming, the next overrun is captured again.
TEST_F(PauseTest, BlackboxCapturesAreFinishedAndOverrunsWhilePausedAreOnlyReported) {
    ProbeStream probe("guard", "loop", kStart, milliseconds{5});
    auto peer = connect();
    nanoseconds t = kStart + milliseconds{1};
    // Cycles of 1 ms; a cycle at each of `overruns` starts 10 ms after the one before.
    auto cycles = [&](int from, int to, std::initializer_list<int> overruns) {
        for (int cycle = from; cycle < to; ++cycle) {
            t += std::find(overruns.begin(), overruns.end(), cycle) != overruns.end()
                     ? milliseconds{10}
                     : milliseconds{1};
            probe.tick(t);
            probe.tick(t + nanoseconds{200'000});
        }
        peer->send(probe.take());
        drain(peer);
    };
    testing::LogCapture log;
    cycles(0, 1000, {500});  // capturing from 0.5 s, for 2 s
    ASSERT_EQ(recorder_.client(0).state, Recorder::ClientState::blackbox_capturing);
    recorder_.pause();
    EXPECT_EQ(recorder_.client(0).state, Recorder::ClientState::blackbox_armed);
    cycles(1000, 2000, {1500});
    recorder_.resume();
    cycles(2000, 5000, {4000});
    recorder_.close();
    const std::string said = log.take();

    EXPECT_NE(said.find("[Recorder] Blackbox trigger 10000000ns @ 1s not captured: recording is "
                        "paused (guard_loop)"),
              std::string::npos)
        << said;
    const auto names = dir_.file_names();
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto capture = testing::read_back(file(name));
        EXPECT_TRUE(capture.ends_with_sentinel);
        const long at = find_run(probe.logged(), capture.ticks);
        ASSERT_GE(at, 0) << "the capture is not a run of logged ticks";
        EXPECT_EQ(at % 2, 0) << "the capture does not begin with a cycle start";
    }
    // The first capture ends with the last tick received before the pause.
    const auto first = testing::read_back(file(names[0]));
    EXPECT_EQ(first.ticks.back(), probe.logged()[1999]);
}

// Only the clients named are read.
TEST_F(PauseTest, ProcessClientsReadsOnlyTheClientsAtThePositionsGiven) {
    std::vector<std::shared_ptr<ReadScript>> peers;
    for (const char* thread : {"a", "b"}) {
        ProbeStream probe("ctrl", thread, kStart);
        probe.tick(tick_time(0));
        peers.push_back(connect());
        peers.back()->send(probe.take());
    }
    const std::size_t second[] = {1};
    recorder_.process_clients(second);
    EXPECT_FALSE(recorder_.client(0).header_parsed);
    EXPECT_EQ(recorder_.client(1).thread, "b");
    const std::size_t first_and_beyond[] = {0, 7};
    recorder_.process_clients(first_and_beyond);
    EXPECT_EQ(recorder_.client(0).thread, "a");
}

}  // namespace
}  // namespace quorl
