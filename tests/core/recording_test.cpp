// Real probes stream over real Unix and TCP sockets into a real recorder; the files it writes
// are compared byte for byte with the streams the probes produced.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/listener.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/socket.h"
#include "support/byte_builder.h"
#include "support/probe_stream.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ByteBuilder;
using testing::TempDir;

constexpr nanoseconds kStart{1'706'745'599'000'000'000};  // 2024-01-31 23:59:59 UTC

// Cycles [first, first + count) of a 1 kHz task, whatever the probe's endpoint.
void log_cycles(Probe& probe, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        const auto t = kStart + milliseconds{3 + i};
        probe.log(t);
        probe.log(t + nanoseconds{150'000 + i});
    }
}

// The bytes such a probe sends, produced again through a recording endpoint.
std::vector<std::uint8_t> expected_stream(const std::string& thread, int cycles) {
    testing::ProbeStream stream("rec", thread, kStart, nanoseconds{0}, milliseconds{1}, 5);
    log_cycles(stream.probe(), 0, cycles);
    return stream.finish();
}

TEST(Recording, ProbesOverUnixAndTcpSocketsAreRecordedByteForByte) {
    TempDir dir;
    LocalListener local(dir.file("recorder.sock"));
    ASSERT_FALSE(local.listen(8));
    TcpListener tcp("127.0.0.1", 0);
    ASSERT_FALSE(tcp.listen(8));
    Recorder recorder((dir.path() / "out").string(), milliseconds{0}, milliseconds{0});

    struct Task {
        std::string thread;
        bool over_tcp;
        int cycles;
    };
    const std::vector<Task> tasks = {{"unix_a", false, 3000}, {"unix_without_ticks", false, 0}, {"tcp", true, 2000}};
    std::vector<std::unique_ptr<Probe>> probes;
    for (const auto& task : tasks) {
        std::unique_ptr<AbstractIO> socket;
        if (task.over_tcp) {
            socket = std::make_unique<TcpSocket>("127.0.0.1", tcp.port());
        } else {
            socket = std::make_unique<LocalSocket>(dir.file("recorder.sock"));
        }
        ASSERT_FALSE(socket->open(access::ReadWrite)) << task.thread;
        probes.push_back(std::make_unique<Probe>());
        probes.back()->init("rec", task.thread, kStart, milliseconds{1}, 5, std::move(socket));
    }
    // Accept all three, then stream in rounds small enough for the socket buffers, since
    // the probes block and the recorder runs on this same thread.
    for (int pass = 0; pass < 1000 && recorder.client_count() < tasks.size(); ++pass) {
        if (auto client = local.accept(access::NonBlocking)) {
            recorder.add_client(std::move(client));
        }
        if (auto client = tcp.accept(access::NonBlocking)) {
            recorder.add_client(std::move(client));
        }
    }
    ASSERT_EQ(recorder.client_count(), tasks.size());
    for (int round = 0; round < 30; ++round) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const int per_round = tasks[i].cycles / 30;
            log_cycles(*probes[i], round * per_round, per_round);
        }
        for (int pass = 0; pass < 20; ++pass) {
            recorder.process();
        }
    }
    probes.clear();  // each ends its stream and closes its socket
    for (int pass = 0; pass < 100000 && recorder.client_count() != 0; ++pass) {
        recorder.process();
    }
    ASSERT_EQ(recorder.client_count(), 0u);

    for (const auto& task : tasks) {
        const int cycles = task.cycles / 30 * 30;
        const auto path = (dir.path() / "out" / ("20240131T235959Z_rec_" + task.thread + ".tick")).string();
        const auto expected = ByteBuilder().raw(expected_stream(task.thread, cycles))
                                  .u32(word::kEndOfStream).bytes();
        EXPECT_EQ(testing::read_bytes(path), expected) << task.thread;
    }
}

}  // namespace
}  // namespace quorl
