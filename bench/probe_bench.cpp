// The probe's hot path against the clock read it cannot avoid: one bare system_clock::now(),
// Probe::log in steady state into a NullIO, and one ProbeGuard cycle against two bare clock
// reads, into a discarding endpoint, a tick file and a local socket whose reader keeps up.
// Then the probe's capacity: how many cycles of a 1 kHz task a blocking probe logs into a
// socket whose reader has stopped before it first waits. The ratios are printed at the end,
// since absolute times on a shared machine are noise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/file.h"
#include "core/listener.h"
#include "core/null_io.h"
#include "core/probe.h"
#include "core/socket.h"
#include "ratio_reporter.h"

namespace {

std::unique_ptr<quorl::Probe> make_probe(std::unique_ptr<quorl::AbstractIO> endpoint) {
    auto probe = std::make_unique<quorl::Probe>();
    probe->init("bench", "loop", quorl::since_epoch(), std::chrono::milliseconds{1}, 0, std::move(endpoint));
    return probe;
}

std::unique_ptr<quorl::Probe> make_probe() {
    auto endpoint = std::make_unique<quorl::NullIO>();
    endpoint->open(quorl::access::Write);
    return make_probe(std::move(endpoint));
}

std::filesystem::path scratch_folder() {
    const char* tmp = std::getenv("TMPDIR");
    auto folder = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                  ("quorl-probe-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
    }
}
BENCHMARK(BM_ClockRead);

void BM_TwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
    }
}
BENCHMARK(BM_TwoClockReads);

// Log alone, with times advancing like a 1 kHz loop so that batches flush and no reference
// command is needed between them.
void BM_ProbeLog(benchmark::State& state) {
    auto probe = make_probe();
    auto t = quorl::since_epoch();
    probe->log(t);
    for (auto _ : state) {
        t += std::chrono::microseconds{500};
        probe->log(t);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ProbeLog);

void guard_cycles(benchmark::State& state, quorl::Probe& probe) {
    for (auto _ : state) {
        quorl::ProbeGuard guard(probe);
        benchmark::ClobberMemory();
    }
}

void BM_ProbeGuardCycle(benchmark::State& state) {
    auto probe = make_probe();
    guard_cycles(state, *probe);
}
BENCHMARK(BM_ProbeGuardCycle);

// A tight loop writing a tick file: every write the probe makes is in the figure.
void BM_ProbeGuardCycleFile(benchmark::State& state) {
    const auto folder = scratch_folder();
    auto file = std::make_unique<quorl::File>((folder / "bench.tick").string());
    if (file->open(quorl::access::Write | quorl::access::Truncate)) {
        state.SkipWithError("cannot create the tick file");
        return;
    }
    auto probe = make_probe(std::move(file));
    guard_cycles(state, *probe);
    probe.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ProbeGuardCycleFile);

// A tight loop streaming over a local socket to a reader on another thread that keeps up.
void BM_ProbeGuardCycleLocalSocket(benchmark::State& state) {
    const auto folder = scratch_folder();
    quorl::LocalListener listener((folder / "bench.sock").string());
    if (listener.listen(1)) {
        state.SkipWithError("cannot listen");
        return;
    }
    auto socket = std::make_unique<quorl::LocalSocket>(listener.path());
    socket->open(quorl::access::ReadWrite);
    auto peer = listener.accept(quorl::access::ReadWrite);
    std::thread reader([&peer] {
        char chunk[65536];
        while (peer->read(chunk, sizeof chunk) > 0) {
        }
    });
    auto probe = make_probe(std::move(socket));
    guard_cycles(state, *probe);
    probe.reset();  // ends the stream: the reader sees its end
    reader.join();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ProbeGuardCycleLocalSocket);

// Forwards to a socket and notes the probe's first wait.
class FirstWait final : public quorl::AbstractIO {
public:
    FirstWait(std::unique_ptr<quorl::AbstractIO> inner, std::atomic<bool>& waited)
        : AbstractIO(inner->supported_modes(), inner->mode()), inner_(std::move(inner)), waited_(waited) {}
    ~FirstWait() override { inner_->close(); }
    long read(void* buffer, long size) override { return inner_->read(buffer, size); }
    long write(const void* data, long size) override { return inner_->write(data, size); }
    long try_write(const void* data, long size) override { return inner_->try_write(data, size); }
    std::error_code wait_writable(std::chrono::milliseconds) override {
        waited_ = true;
        return quorl::from_errno(EPIPE);  // the measurement ends here: let the probe give up
    }

protected:
    std::error_code do_open(quorl::access::Mode) override { return quorl::from_errno(EINVAL); }
    std::error_code do_close() override { return {}; }

private:
    std::unique_ptr<quorl::AbstractIO> inner_;
    std::atomic<bool>& waited_;
};

// Cycles of a 1 kHz task (start, end 300 us later) that a blocking probe logs into a socket
// whose reader reads nothing, before the probe first has to wait.
long cycles_before_first_wait(std::unique_ptr<quorl::AbstractIO> socket) {
    std::atomic<bool> waited{false};
    auto probe = make_probe(std::make_unique<FirstWait>(std::move(socket), waited));
    auto t = quorl::since_epoch();
    constexpr long kLimit = 100'000'000;
    long cycles = 0;
    for (; cycles < kLimit && !waited; ++cycles) {
        probe->log(t);
        probe->log(t + std::chrono::microseconds{300});
        t += std::chrono::milliseconds{1};
    }
    return cycles;
}

void print_capacity() {
    const auto folder = scratch_folder();
    quorl::LocalListener local((folder / "capacity.sock").string());
    quorl::TcpListener tcp("127.0.0.1", 0);
    if (local.listen(1) || tcp.listen(1)) {
        std::printf("capacity: cannot listen\n");
        return;
    }
    auto local_socket = std::make_unique<quorl::LocalSocket>(local.path());
    local_socket->open(quorl::access::ReadWrite);
    auto local_peer = local.accept(quorl::access::ReadWrite);
    const long local_cycles = cycles_before_first_wait(std::move(local_socket));
    auto tcp_socket = std::make_unique<quorl::TcpSocket>("127.0.0.1", tcp.port());
    tcp_socket->open(quorl::access::ReadWrite);
    auto tcp_peer = tcp.accept(quorl::access::ReadWrite);
    const long tcp_cycles = cycles_before_first_wait(std::move(tcp_socket));
    std::filesystem::remove_all(folder);
    quorl::bench::print_count("cycles of a 1 kHz task before a blocking probe waits, local socket",
                              static_cast<double>(local_cycles), 10'000, "cycles, reader stopped");
    quorl::bench::print_count("cycles of a 1 kHz task before a blocking probe waits, TCP loopback",
                              static_cast<double>(tcp_cycles), 10'000, "cycles, reader stopped");
}

}  // namespace

int main(int argc, char** argv) {
    return quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        const double clock = r.time("BM_ClockRead");
        const double two_clocks = r.time("BM_TwoClockReads");
        if (clock <= 0 || two_clocks <= 0) {
            return;
        }
        std::printf("\nratios (same run):\n");
        quorl::bench::print_ratio("Probe::log to a discarding endpoint", r.time("BM_ProbeLog") / clock, 0,
                                  "one clock read");
        quorl::bench::print_ratio("ProbeGuard cycle", r.time("BM_ProbeGuardCycle") / two_clocks, 1.15,
                                  "two clock reads");
        quorl::bench::print_ratio("ProbeGuard cycle into a tick file", r.time("BM_ProbeGuardCycleFile") / two_clocks,
                                  1.3, "two clock reads");
        quorl::bench::print_ratio("ProbeGuard cycle into a local socket, reader keeping up",
                                  r.time("BM_ProbeGuardCycleLocalSocket") / two_clocks, 1.3, "two clock reads");
        print_capacity();
    });
}
