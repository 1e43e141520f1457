// A probe on a blocking socket must not hold its task while the reader pauses: a recorder
// stopped for seconds (a terminal's Ctrl+Z, a slow disk) costs the task nothing, and what it
// logged arrives tick for tick once the reader is back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/listener.h"
#include "core/probe.h"
#include "core/socket.h"
#include "support/case_name.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::TempDir;

constexpr nanoseconds kStart{1'700'000'000'000'000'000};

// Forwards to a socket and counts the probe's waits, which all go through `wait_writable`.
class WaitCounter final : public AbstractIO {
public:
    WaitCounter(std::unique_ptr<AbstractIO> inner, std::shared_ptr<int> waits, bool interrupt = false)
        : AbstractIO(inner->supported_modes(), inner->mode()),
          inner_(std::move(inner)),
          waits_(std::move(waits)),
          interrupt_(interrupt) {}
    ~WaitCounter() override {
        if (is_open()) {
            close();
        }
    }
    long read(void* buffer, long size) override { return inner_->read(buffer, size); }
    long write(const void* data, long size) override { return inner_->write(data, size); }
    long try_write(const void* data, long size) override { return inner_->try_write(data, size); }
    // With `interrupt`, every wait ends in an exception, as a signal ends one from Python.
    std::error_code wait_writable(std::chrono::milliseconds timeout) override {
        ++*waits_;
        if (interrupt_) {
            throw Interrupted{};
        }
        return inner_->wait_writable(timeout);
    }
    struct Interrupted {};
    void stop_interrupting() { interrupt_ = false; }

protected:
    std::error_code do_open(access::Mode) override { return from_errno(EINVAL); }
    std::error_code do_close() override { return inner_->close(); }

private:
    std::unique_ptr<AbstractIO> inner_;
    std::shared_ptr<int> waits_;
    bool interrupt_;
};

struct Connection {
    std::unique_ptr<AbstractSocket> probe_side;
    std::unique_ptr<AbstractSocket> reader_side;
};

struct CapacityCase {
    const char* what;
    Connection (*connect)(const TempDir& dir, std::unique_ptr<AbstractListener>& listener);
};

Connection local_connection(const TempDir& dir, std::unique_ptr<AbstractListener>& listener) {
    auto local = std::make_unique<LocalListener>(dir.file("recorder.sock"));
    EXPECT_FALSE(local->listen(4));
    auto socket = std::make_unique<LocalSocket>(local->path());
    EXPECT_FALSE(socket->open(access::ReadWrite));
    auto accepted = local->accept(access::ReadWrite);
    listener = std::move(local);
    return {std::move(socket), std::move(accepted)};
}

Connection tcp_connection(const TempDir&, std::unique_ptr<AbstractListener>& listener) {
    auto tcp = std::make_unique<TcpListener>("127.0.0.1", 0);
    EXPECT_FALSE(tcp->listen(4));
    auto socket = std::make_unique<TcpSocket>("127.0.0.1", tcp->port());
    EXPECT_FALSE(socket->open(access::ReadWrite));
    auto accepted = tcp->accept(access::ReadWrite);
    listener = std::move(tcp);
    return {std::move(socket), std::move(accepted)};
}

class ProbeCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ProbeCapacity, TenSecondsOfA1kHzTaskFitWhileTheReaderPauses) {
    TempDir dir;
    std::unique_ptr<AbstractListener> listener;
    auto connection = GetParam().connect(dir, listener);
    ASSERT_TRUE(connection.probe_side && connection.reader_side);

    // A probe that waits for the reader would hang here for good: after a generous while the
    // reader comes back anyway, and the test fails instead.
    std::atomic<bool> logging_done{false};
    std::atomic<bool> rescued{false};
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        for (int i = 0; i < 600 && !logging_done; ++i) {
            std::this_thread::sleep_for(milliseconds{100});
        }
        rescued = !logging_done;
        std::uint8_t chunk[65536];
        for (long n; (n = connection.reader_side->read(chunk, sizeof chunk)) > 0;) {
            received.insert(received.end(), chunk, chunk + n);
        }
    });

    auto waits = std::make_shared<int>(0);
    Probe probe;
    probe.init("task", "loop", kStart, milliseconds{1}, 50,
               std::make_unique<WaitCounter>(std::move(connection.probe_side), waits));
    std::vector<std::int64_t> logged;
    for (std::int64_t i = 0; i < 10'000; ++i) {  // the reader reads nothing meanwhile
        const auto t = kStart + milliseconds{i};
        probe.log(t);
        probe.log(t + nanoseconds{300'000 + i});
        logged.push_back((t - kStart).count());
        logged.push_back((t + nanoseconds{300'000 + i} - kStart).count());
    }
    logging_done = true;
    EXPECT_EQ(*waits, 0) << "the task was held";
    EXPECT_FALSE(rescued) << "the task was held until the reader came back";

    // The reader comes back: every tick arrives, in order, and the stream ends whole.
    probe.close();
    reader.join();
    EXPECT_EQ(probe.dropped_ticks(), 0u);
    testing::write_bytes(dir.file("received.tick"), received);
    const auto read = testing::read_back(dir.file("received.tick"));
    EXPECT_EQ(read.ticks, logged);
    EXPECT_TRUE(read.ends_with_sentinel);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ProbeCapacity,
                         ::testing::Values(CapacityCase{"local socket", local_connection},
                                           CapacityCase{"TCP on loopback", tcp_connection}),
                         testing::NameFromWhat());

// A task that keeps going after each interrupted wait (a Python script catching
// KeyboardInterrupt) must neither overrun the probe's buffer nor lose a tick of a cycle it
// started: a start whose wait was interrupted is not logged, every other tick arrives.
TEST(ProbeInterruptedWait, LeavesTheStreamWholeHoweverOftenItHappens) {
    TempDir dir;
    std::unique_ptr<AbstractListener> listener;
    auto connection = local_connection(dir, listener);
    ASSERT_TRUE(connection.probe_side && connection.reader_side);
    auto waits = std::make_shared<int>(0);
    auto endpoint = std::make_unique<WaitCounter>(std::move(connection.probe_side), waits, true);
    WaitCounter* counter = endpoint.get();
    Probe probe;
    probe.init("task", "loop", kStart, milliseconds{1}, 50, std::move(endpoint));

    std::vector<std::int64_t> logged;
    int interrupted = 0;
    for (std::int64_t i = 0; interrupted < 20'000 && i < 10'000'000; ++i) {
        const auto t = kStart + milliseconds{i};
        try {
            probe.log(t);
        } catch (const WaitCounter::Interrupted&) {
            ++interrupted;
            continue;  // the start was not logged: no end either
        }
        probe.log(t + nanoseconds{300'000});
        logged.push_back((t - kStart).count());
        logged.push_back((t + nanoseconds{300'000} - kStart).count());
    }
    ASSERT_EQ(interrupted, 20'000);

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t chunk[65536];
        for (long n; (n = connection.reader_side->read(chunk, sizeof chunk)) > 0;) {
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    counter->stop_interrupting();
    probe.close();
    reader.join();
    EXPECT_EQ(probe.dropped_ticks(), 0u);
    EXPECT_EQ(probe.logged_ticks(), logged.size());
    testing::write_bytes(dir.file("received.tick"), received);
    const auto read = testing::read_back(dir.file("received.tick"));
    EXPECT_EQ(read.ticks, logged);
    EXPECT_TRUE(read.ends_with_sentinel);
}

}  // namespace
}  // namespace quorl
