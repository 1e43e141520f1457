// The recorder under load against the cheapest way to move the same bytes: 64 probes on threads
// of their own stream at full speed over Unix-domain sockets, and the main thread either drives
// a Recorder (accept with NonBlocking, add_client, process) or, as the baseline, reads the 64
// sockets with plain read() calls of the recorder's 2048 bytes and writes what arrives to one
// file per socket. Reported: ticks recorded per second and the main thread's CPU time per
// million ticks, each as a ratio to the baseline of the same run, since absolute figures on a
// shared machine are noise. Every file is parsed afterwards and must hold every tick sent.
//
// Flags besides Google Benchmark's: --probes=N (64), --ticks-per-probe=N (250000). Files and
// the socket go to a fresh folder under $TMPDIR (or /tmp), removed at the end; the recorder
// syncs every flush, so the file system under that folder matters (compare /tmp, /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "core/file.h"
#include "core/listener.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/socket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::chrono::nanoseconds kStart{1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC
constexpr long kReadSize = 2048;  // what the recorder reads per client and pass

int g_probes = 64;
std::int64_t g_ticks_per_probe = 250'000;
fs::path g_root;

std::int64_t total_ticks() {
    return g_probes * g_ticks_per_probe;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One probe on its own thread: connects, streams its ticks as fast as it can (times advancing
// like a 1 kHz loop with 200 µs cycles), then ends the stream and closes.
void run_probe(const std::string& socket_path, int index) {
    auto socket = std::make_unique<quorl::LocalSocket>(socket_path);
    if (socket->open(quorl::access::ReadWrite)) {
        std::fprintf(stderr, "probe %d cannot connect to %s\n", index, socket_path.c_str());
        std::abort();
    }
    quorl::Probe probe;
    probe.init("bench", "probe" + std::to_string(index), kStart, 1ms, 0, std::move(socket));
    auto t = kStart + 3ms;
    for (std::int64_t k = 0; k < g_ticks_per_probe; k += 2) {
        probe.log(t);
        if (k + 1 < g_ticks_per_probe) {
            probe.log(t + 200us);
        }
        t += 1ms;
    }
}

// Wakes the main thread when one of the connections (or the listener) has something, instead of
// spinning over sockets that have nothing: its CPU time then counts work, not waiting.
void wait_for_data(int listener, const std::vector<int>& sockets) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const int fd : sockets) {
        fds.push_back({fd, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 10);
}

// An accepted socket handed to the recorder through this wrapper, which counts the bytes that
// the recorder reads so that the loop knows when a pass found nothing.
struct ConnectionState {
    std::int64_t bytes = 0;
    bool open = true;
    int fd = -1;
};

class CountingSocket final : public quorl::AbstractIO {
  public:
    CountingSocket(std::unique_ptr<quorl::AbstractSocket> socket,
                   std::shared_ptr<ConnectionState> state)
        : AbstractIO(socket->supported_modes(), socket->mode()),
          socket_(std::move(socket)),
          state_(std::move(state)) {
        state_->fd = socket_->sock();
    }
    ~CountingSocket() override {
        state_->open = false;
        close();
    }

    long read(void* buffer, long size) override {
        const long n = socket_->read(buffer, size);
        if (n > 0) {
            state_->bytes += n;
        }
        return n;
    }
    long write(const void* data, long size) override { return socket_->write(data, size); }

  protected:
    std::error_code do_open(quorl::access::Mode) override { return quorl::from_errno(EALREADY); }
    std::error_code do_close() override { return socket_->close(); }

  private:
    std::unique_ptr<quorl::AbstractSocket> socket_;
    std::shared_ptr<ConnectionState> state_;
};

struct RunResult {
    double seconds = 0;
    double cpu_seconds = 0;
};

// Starts the probes, runs `serve` on this thread until it returns, joins the probes.
template <typename Serve>
RunResult run(const fs::path& folder, Serve serve) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string socket_path = (folder / "sock").string();
    quorl::LocalListener listener(socket_path);
    if (listener.listen(g_probes)) {
        std::fprintf(stderr, "cannot listen on %s\n", socket_path.c_str());
        std::abort();
    }
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_begin = thread_cpu_seconds();
    std::vector<std::thread> probes;
    for (int i = 0; i < g_probes; ++i) {
        probes.emplace_back(run_probe, socket_path, i);
    }
    serve(listener, folder);
    const double cpu_end = thread_cpu_seconds();
    for (auto& probe : probes) {
        probe.join();
    }
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(end - begin).count(), cpu_end - cpu_begin};
}

void serve_recorder(quorl::LocalListener& listener, const fs::path& folder) {
    quorl::Recorder recorder((folder / "recordings").string(), 2s, 2s);
    std::vector<std::shared_ptr<ConnectionState>> connections;
    int accepted = 0;
    std::int64_t seen = 0;
    while (accepted < g_probes || recorder.client_count() != 0) {
        bool progress = false;
        if (accepted < g_probes) {
            if (auto socket = listener.accept(quorl::access::NonBlocking)) {
                auto state = std::make_shared<ConnectionState>();
                connections.push_back(state);
                recorder.add_client(std::make_unique<CountingSocket>(std::move(socket), state));
                ++accepted;
                progress = true;
            }
        }
        recorder.process();
        std::int64_t bytes = 0;
        for (const auto& c : connections) {
            bytes += c->bytes;
        }
        if (bytes != seen) {
            seen = bytes;
            progress = true;
        }
        if (!progress) {
            std::vector<int> open;
            for (const auto& c : connections) {
                if (c->open) {
                    open.push_back(c->fd);
                }
            }
            wait_for_data(listener.sock(), open);
        }
    }
}

// The baseline: the same accept, then plain read() into a buffer and write() to a file.
void serve_plain(quorl::LocalListener& listener, const fs::path& folder) {
    struct Connection {
        std::unique_ptr<quorl::AbstractSocket> socket;
        std::unique_ptr<quorl::File> file;
    };
    fs::create_directories(folder / "plain");
    std::vector<Connection> connections;
    int accepted = 0;
    char buffer[kReadSize];
    while (accepted < g_probes || !connections.empty()) {
        bool progress = false;
        if (accepted < g_probes) {
            if (auto socket = listener.accept(quorl::access::NonBlocking)) {
                auto file = std::make_unique<quorl::File>(
                    (folder / "plain" / ("probe" + std::to_string(accepted) + ".tick")).string());
                file->open(quorl::access::Write | quorl::access::Truncate);
                connections.push_back({std::move(socket), std::move(file)});
                ++accepted;
                progress = true;
            }
        }
        for (auto& c : connections) {
            const long n = c.socket->read(buffer, kReadSize);
            if (n > 0) {
                c.file->write(buffer, n);
                progress = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                c.socket.reset();
                c.file.reset();
                progress = true;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return !c.socket; });
        if (!progress) {
            std::vector<int> open;
            for (const auto& c : connections) {
                open.push_back(c.socket->sock());
            }
            wait_for_data(listener.sock(), open);
        }
    }
}

// Every file in `folder` must be a stream of exactly one probe's ticks, one file per probe.
bool every_tick_arrived(const fs::path& folder, std::string& problem) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        auto file = std::make_unique<quorl::File>(entry.path().string());
        if (file->open(quorl::access::Read)) {
            problem = "cannot open " + entry.path().string();
            return false;
        }
        quorl::Parser parser(std::move(file));
        parser.load_header();
        parser.load_samples();
        if (static_cast<std::int64_t>(parser.samples().size()) != g_ticks_per_probe ||
            !parser.ended_cleanly()) {
            problem = entry.path().string() + " holds " + std::to_string(parser.samples().size()) +
                      " ticks, expected " + std::to_string(g_ticks_per_probe);
            return false;
        }
    }
    if (files != g_probes) {
        problem = std::to_string(files) + " files for " + std::to_string(g_probes) + " probes";
        return false;
    }
    return true;
}

// Sends standard output to /dev/null while it lives: the recorder prints a few lines per
// client, which would bury the report.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

template <typename Serve>
void measure(benchmark::State& state, Serve serve, const char* output) {
    double cpu = 0;
    for (auto _ : state) {
        const fs::path folder = g_root / "run";
        RunResult result;
        {
            QuietStdout quiet;
            result = run(folder, serve);
        }
        state.SetIterationTime(result.seconds);
        cpu += result.cpu_seconds;
        state.PauseTiming();
        std::string problem;
        const bool complete = every_tick_arrived(folder / output, problem);
        fs::remove_all(folder);
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError(problem.c_str());
            break;
        }
    }
    const double ticks =
        static_cast<double>(total_ticks()) * static_cast<double>(state.iterations());
    state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(total_ticks()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_ms_per_Mtick"] = cpu * 1e3 / (ticks / 1e6);
}

void BM_PlainReadWrite(benchmark::State& state) {
    measure(state, serve_plain, "plain");
}
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_Recorder(benchmark::State& state) {
    measure(state, serve_recorder, "recordings");
}
BENCHMARK(BM_Recorder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Takes this program's own flags out of the arguments before Google Benchmark sees them.
void take_own_flags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--probes=", 9) == 0) {
            g_probes = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--ticks-per-probe=", 18) == 0) {
            g_ticks_per_probe = std::strtoll(argv[i] + 18, nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    take_own_flags(argc, argv);
    if (g_probes < 1 || g_ticks_per_probe < 1) {
        std::fprintf(stderr, "--probes and --ticks-per-probe must be positive\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "quorl_recorder_bench_XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_root = pattern;

    const int status = quorl::bench::run_benchmarks(argc, argv, [](const quorl::bench::RatioReporter& r) {
        const double plain_rate = r.counter("BM_PlainReadWrite", "ticks/s");
        const double plain_cpu = r.counter("BM_PlainReadWrite", "cpu_ms_per_Mtick");
        const double rate = r.counter("BM_Recorder", "ticks/s");
        const double cpu = r.counter("BM_Recorder", "cpu_ms_per_Mtick");
        if (plain_rate <= 0 || plain_cpu <= 0) {
            return;
        }
        std::printf("\nratios (same run, %d probes x %lld ticks, files under %s):\n", g_probes,
                    static_cast<long long>(g_ticks_per_probe), g_root.parent_path().c_str());
        std::printf("  recorder %.3g ticks/s, plain %.3g ticks/s; CPU per M ticks %.3g ms / %.3g ms\n", rate,
                    plain_rate, cpu, plain_cpu);
        // Throughput is a speed: its inverse keeps "smaller is better" like every other ratio.
        quorl::bench::print_ratio("recorder time per tick", plain_rate / rate, 0,
                                  "plain read + write of the same streams");
        quorl::bench::print_ratio("recorder CPU per tick", cpu / plain_cpu, 0, "plain read + write of the same streams");
    });
    fs::remove_all(g_root);
    return status;
}
