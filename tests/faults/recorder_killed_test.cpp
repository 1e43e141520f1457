// The recorder process killed with SIGKILL while probes stream to it: every file it had
// written stays readable and holds an exact prefix of its stream (a finished client's file
// complete, a live client's up to the last batch written, a blackbox capture up to the last
// pass), and the probes carry on without their recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/probe.h"
#include "core/socket.h"
#include "fault_support.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ChildProcess;
using testing::ParsedFile;
using testing::Pipe;
using testing::TempDir;

constexpr std::int64_t kStart = 1'706'745'599'250'000'000;  // 2024-01-31 23:59:59.25 UTC

// A probe connected to the recorder that keeps every instant it logged (ns since the start).
struct StreamingProbe {
    StreamingProbe(const std::string& socket_path, const std::string& thread,
                   std::int64_t threshold = 0) {
        auto socket = std::make_unique<LocalSocket>(socket_path);
        connected = !socket->open(access::ReadWrite);
        probe = std::make_unique<Probe>();
        probe->init("fault", thread, nanoseconds{kStart}, milliseconds{1}, 0, std::move(socket));
        if (threshold > 0) {
            probe->set_threshold(nanoseconds{threshold});
        }
    }
    // Cycles of 1 ms with 200 µs up time from `from` (ns since the start) on.
    void cycles(std::int64_t count, std::int64_t& from) {
        for (std::int64_t i = 0; i < count; ++i, from += 1'000'000) {
            log(from);
            log(from + 200'000);
        }
    }
    void log(std::int64_t t) {
        probe->log(nanoseconds{kStart + t});
        logged.push_back(t);
    }

    bool connected = false;
    std::unique_ptr<Probe> probe;
    std::vector<std::int64_t> logged;
};

// The bytes a normal-mode client may still have pending in the recorder, in ticks: the
// recorder writes once more than 2048 bytes are waiting.
constexpr std::int64_t kPendingTicks = 2048 / 4 + 1;

TEST(RecorderKilled, FilesWrittenSoFarStayReadableAndExact) {
    TempDir dir;
    const std::string socket_path = dir.file("recorder.sock");
    const std::string folder = dir.file("recordings");
    Pipe ready;
    ChildProcess recorder(
        [&] { return testing::serve_recordings(socket_path, folder, ready, -1); });
    ready.close_write();
    ASSERT_TRUE(ready.wait()) << "the recorder did not start";

    // One client that finishes before the kill, two that are mid-stream, and one in blackbox
    // mode whose capture is being written.
    std::int64_t t = 1'000'000;
    auto finished = std::make_unique<StreamingProbe>(socket_path, "finished");
    ASSERT_TRUE(finished->connected);
    finished->cycles(1500, t);
    const std::vector<std::int64_t> finished_ticks = finished->logged;
    finished.reset();

    StreamingProbe live_a(socket_path, "live_a");
    StreamingProbe live_b(socket_path, "live_b");
    StreamingProbe guarded(socket_path, "guarded", 5'000'000);
    ASSERT_TRUE(live_a.connected && live_b.connected && guarded.connected);
    std::int64_t ta = t;
    std::int64_t tb = t + 100'000;
    std::int64_t tg = t + 300'000;
    live_a.cycles(2600, ta);
    live_b.cycles(3100, tb);
    guarded.cycles(500, tg);
    tg += 10'000'000;  // an overrun: the next cycle starts 11 ms after the last
    guarded.cycles(300, tg);
    for (auto* probe : {&live_a, &live_b, &guarded}) {
        probe->probe->flush();
    }
    const std::size_t sent_a = live_a.logged.size();
    const std::size_t sent_b = live_b.logged.size();
    const std::size_t sent_guarded = guarded.logged.size();

    // Kill the recorder once it has written all it will write of what was sent.
    // The capture's thread name tells the second of its trigger: the 11 ms cycle ends at 2 s.
    const std::string capture_name = "guarded@2s";
    std::map<std::string, ParsedFile> files;
    const auto written = [&] {
        files = testing::parse_folder(folder);
        const auto holds = [&](const std::string& thread, std::size_t at_least) {
            return files.count(thread) && files[thread].samples.size() >= at_least;
        };
        return holds("finished", finished_ticks.size()) && files["finished"].ended() &&
               holds("live_a", sent_a - kPendingTicks) && holds("live_b", sent_b - kPendingTicks) &&
               holds(capture_name, 1) &&
               files[capture_name].samples.back() == guarded.logged.back();
    };
    ASSERT_TRUE(testing::eventually(written)) << "the recorder did not write what it was sent";
    recorder.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(recorder.wait()));

    // The probes go on: their writes fail (EPIPE, no SIGPIPE) and are dropped.
    live_a.cycles(1000, ta);
    live_b.probe.reset();
    guarded.cycles(1000, tg);

    files = testing::parse_folder(folder);
    ASSERT_EQ(files.size(), 4u);

    const ParsedFile& done = files["finished"];
    EXPECT_EQ(done.samples, finished_ticks);
    EXPECT_TRUE(done.ended());

    const struct {
        const char* thread;
        const StreamingProbe& probe;
        std::size_t sent;
    } live[] = {{"live_a", live_a, sent_a}, {"live_b", live_b, sent_b}};
    for (const auto& client : live) {
        SCOPED_TRACE(client.thread);
        const ParsedFile& file = files[client.thread];
        EXPECT_GE(file.samples.size(), client.sent - kPendingTicks);
        EXPECT_LE(file.samples.size(), client.sent);
        EXPECT_EQ(file.samples, testing::prefix(client.probe.logged, file.samples.size()));
        EXPECT_FALSE(file.ended()) << "no sentinel: the recorder died before the client ended";
    }

    // The capture: everything from the start of the history (the first tick, which is within
    // the pre-trigger time) to the last tick sent before the kill.
    const ParsedFile& capture = files[capture_name];
    EXPECT_EQ(capture.samples, testing::prefix(guarded.logged, sent_guarded));
    EXPECT_FALSE(capture.ended());
}

}  // namespace
}  // namespace quorl
