// A peer that accepts a probe's connection and then stops reading (a recorder that hangs),
// while the probe's loop logs as fast as it can. What the probe does depends on its socket:
//   - blocking (what the Python module opens): once the socket buffers are full, the write in
//     `log` waits for the peer, so the loop is held for as long as the peer does not read, and
//     nothing is lost;
//   - non-blocking (a native caller's choice): `log` never waits; what does not fit waits in
//     the probe's backlog, then whole records are dropped, and where the socket takes data
//     again the stream goes on behind a hole of an even number of ticks.
// The longest log call is printed; README.md says what a user should expect.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/listener.h"
#include "core/probe.h"
#include "core/socket.h"
#include "fault_support.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ParsedFile;
using testing::TempDir;
using testing::TickPlan;

enum class Transport { Local, Tcp };

struct StallCase {
    std::string what;
    Transport transport;
    bool blocking;
};

// Far more than the socket buffers of either transport hold (a few MB for TCP on loopback).
constexpr std::int64_t kTicks = 2'000'000;

// The peer's end and the probe's, connected.
struct Connection {
    std::unique_ptr<AbstractListener> listener;
    std::unique_ptr<AbstractIO> probe_side;
    std::unique_ptr<AbstractSocket> peer;
};

Connection connect(const StallCase& c, const TempDir& dir) {
    Connection connection;
    const access::Mode mode =
        c.blocking ? access::ReadWrite : access::ReadWrite | access::NonBlocking;
    if (c.transport == Transport::Local) {
        auto listener = std::make_unique<LocalListener>(dir.file("peer.sock"));
        EXPECT_FALSE(listener->listen(1));
        connection.probe_side = std::make_unique<LocalSocket>(listener->path());
        connection.listener = std::move(listener);
    } else {
        auto listener = std::make_unique<TcpListener>("127.0.0.1", 0);
        EXPECT_FALSE(listener->listen(1));
        connection.probe_side = std::make_unique<TcpSocket>("127.0.0.1", listener->port());
        connection.listener = std::move(listener);
    }
    EXPECT_FALSE(connection.probe_side->open(mode));
    connection.peer = connection.listener->accept(access::ReadWrite);  // blocking reads
    EXPECT_TRUE(connection.peer);
    return connection;
}

// The scheduler state of one of this process's threads ('R' running, 'S' sleeping in a call).
char thread_state(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A real-time loop on its own thread: logs the plan's ticks back to back, timing every call.
struct Loop {
    explicit Loop(std::unique_ptr<AbstractIO> endpoint) {
        probe->init("stall", "loop", nanoseconds{plan.start}, milliseconds{1}, 0,
                    std::move(endpoint));
        thread = std::thread([this] {
            tid.store(::syscall(SYS_gettid));
            for (std::int64_t i = 0; i < kTicks; ++i) {
                const auto before = std::chrono::steady_clock::now();
                probe->log(nanoseconds{plan.at(i)});
                const auto took = std::chrono::steady_clock::now() - before;
                longest = std::max(longest, took);
                logged.store(i + 1);
            }
            probe->flush();
            done.store(true);
        });
    }
    ~Loop() {
        if (thread.joinable()) {
            thread.join();
        }
    }

    const TickPlan plan;
    std::unique_ptr<Probe> probe = std::make_unique<Probe>();
    std::thread thread;
    std::atomic<long> tid{0};
    std::atomic<std::int64_t> logged{0};
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration longest{};
};

// Reads everything the peer has been sent until the probe's end closes.
std::vector<std::uint8_t> drain(AbstractIO& peer) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    long n = 0;
    while ((n = peer.read(chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

ParsedFile parse_bytes(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir.file("received.tick");
    testing::write_bytes(path, bytes);
    return testing::parse_file(path);
}

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class StalledPeer : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeer, ProbeWaitsOrDropsAsItsSocketSays) {
    const StallCase& c = GetParam();
    TempDir dir;
    Connection connection = connect(c, dir);
    ASSERT_TRUE(connection.peer);
    auto loop = std::make_unique<Loop>(std::move(connection.probe_side));

    if (c.blocking) {
        // Held: the loop sleeps inside a log call, short of its last tick, and stays there.
        std::int64_t held_at = -1;
        ASSERT_TRUE(testing::eventually([&] {
            const std::int64_t before = loop->logged.load();
            const bool sleeping = loop->tid.load() != 0 && thread_state(loop->tid.load()) == 'S';
            ::usleep(2000);
            const bool still =
                loop->logged.load() == before && thread_state(loop->tid.load()) == 'S';
            held_at = before;
            return sleeping && still && !loop->done.load();
        })) << "the loop was never held";
        EXPECT_LT(held_at, kTicks);

        // Released the moment the peer reads; nothing is lost.
        std::vector<std::uint8_t> bytes;
        std::thread reader([&] { bytes = drain(*connection.peer); });
        loop->thread.join();
        loop->probe.reset();  // ends the stream: sentinel, close
        reader.join();
        const ParsedFile received = parse_bytes(dir, bytes);
        EXPECT_EQ(received.samples.size(), static_cast<std::size_t>(kTicks));
        EXPECT_TRUE(received.samples == loop->plan.relative(kTicks));
        EXPECT_TRUE(received.ended());
        std::printf(
            "%s: the loop was held after %lld ticks until the peer read; longest log call "
            "%.1f ms; nothing lost\n",
            c.what.c_str(), static_cast<long long>(held_at), ms(loop->longest));
        return;
    }

    // Never held: every log call returns although the peer reads nothing.
    ASSERT_TRUE(testing::eventually([&] { return loop->done.load(); })) << "the loop was held";
    loop->thread.join();
    loop->probe.reset();
    const ParsedFile received = parse_bytes(dir, drain(*connection.peer));
    // How much fits, and whether the sentinel is among it, depends on buffer sizes the kernel
    // tunes by load and on when the TCP window opens again; what must hold is below.
    // The first writes meet empty buffers: the stream's beginning arrives, whatever is lost later.
    ASSERT_FALSE(received.samples.empty()) << "nothing arrived";
    EXPECT_EQ(received.samples.front(), loop->plan.at(0) - loop->plan.start) << "the first tick was lost";
    // Every tick that arrived was logged, in order, at a position of the same parity: holes
    // never turn a cycle start into an end.
    std::int64_t logged = 0;
    std::size_t holes = 0;
    for (std::size_t p = 0; p < received.samples.size(); ++p) {
        const std::int64_t before = logged;
        while (logged < kTicks && loop->plan.at(logged) - loop->plan.start != received.samples[p]) {
            ++logged;
        }
        ASSERT_LT(logged, kTicks) << "tick " << p << " was never logged";
        ASSERT_EQ(static_cast<std::size_t>(logged) % 2, p % 2) << "tick " << p << " changed parity";
        holes += logged != before ? 1 : 0;
        ++logged;
    }
    std::printf("%s: the loop never waited; longest log call %.3f ms; %zu of %lld ticks arrived, "
                "behind %zu holes\n",
                c.what.c_str(), ms(loop->longest), received.samples.size(), static_cast<long long>(kTicks),
                holes);
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledPeer,
                         ::testing::Values(StallCase{"local blocking", Transport::Local, true},
                                           StallCase{"tcp blocking", Transport::Tcp, true},
                                           StallCase{"local non-blocking", Transport::Local, false},
                                           StallCase{"tcp non-blocking", Transport::Tcp, false}),
                         testing::NameFromWhat{});

}  // namespace
}  // namespace quorl
