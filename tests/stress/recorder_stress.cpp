// Load test of the recorder: many probes at 1 kHz each, over Unix-domain sockets and TCP on
// loopback, into one recorder in a process of its own; afterwards every tick file is parsed
// and compared tick for tick with what each probe logged. With --blackbox a quarter of the
// probes announce a threshold and overrun it at known cycles, and half of those also stall once
// for longer than the history kept; every capture is then checked against the captures that
// the logged ticks call for (trigger, extension by later overruns, end after the post-trigger
// time): it must be exactly a run of the logged ticks from a cycle start, hold no cycle the
// task did not run, hold both starts of the interval that fired it and the history before.
//
// Reports ticks logged, recorded and lost, and the recorder process's CPU share and peak
// memory (wait4's resource usage). Exit status 0 when nothing was lost and every check held.
// Options: see usage() or README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/clock.h"
#include "core/file.h"
#include "core/listener.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/socket.h"
#include "core/tick_format.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr const char* kProcess = "stress";

struct Options {
    double seconds = 60;
    int local = 256;
    int tcp = 32;
    bool blackbox = false;
    double threshold_ms = 20;
    double overrun_ms = 50;
    double long_stall_ms = 5000;  // 0: no long stalls
    double pre = 2;
    double post = 2;
    double pass_ms = 1;
    int probes_per_thread = 16;
    std::string folder;  // empty: a fresh folder under $TMPDIR
    bool keep = false;
};

void usage() {
    std::fprintf(
        stderr,
        "usage: recorder_stress [--seconds=60] [--local=256] [--tcp=32] [--blackbox]\n"
        "       [--threshold-ms=20] [--overrun-ms=50] [--long-stall-ms=5000] [--pre=2]\n"
        "       [--post=2] [--pass-ms=1] [--probes-per-thread=16] [--folder=DIR] [--keep]\n");
}

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto eq = argument.find('=');
        const std::string_view name = argument.substr(0, eq);
        const std::string value =
            eq == std::string_view::npos ? std::string() : std::string(argument.substr(eq + 1));
        if (name == "--seconds") {
            options.seconds = std::stod(value);
        } else if (name == "--local") {
            options.local = std::stoi(value);
        } else if (name == "--tcp") {
            options.tcp = std::stoi(value);
        } else if (name == "--blackbox") {
            options.blackbox = true;
        } else if (name == "--threshold-ms") {
            options.threshold_ms = std::stod(value);
        } else if (name == "--overrun-ms") {
            options.overrun_ms = std::stod(value);
        } else if (name == "--long-stall-ms") {
            options.long_stall_ms = std::stod(value);
        } else if (name == "--pre") {
            options.pre = std::stod(value);
        } else if (name == "--post") {
            options.post = std::stod(value);
        } else if (name == "--pass-ms") {
            options.pass_ms = std::stod(value);
        } else if (name == "--probes-per-thread") {
            options.probes_per_thread = std::stoi(value);
        } else if (name == "--folder") {
            options.folder = value;
        } else if (name == "--keep") {
            options.keep = true;
        } else {
            return false;
        }
    }
    return options.local >= 0 && options.tcp >= 0 && options.local + options.tcp > 0 &&
           options.seconds > 0 && options.pass_ms >= 0 && options.probes_per_thread > 0 &&
           options.long_stall_ms >= 0;
}

// ---------------------------------------------------------------------------------------------
// The recorder process.

struct RecorderUsage {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    long peak_rss_kib = 0;
    int status = 0;
};

// Runs in the forked child: listens, reports the TCP port on `ready`, then accepts and
// processes until `stop` is closed and every client has gone; then destroys the recorder,
// which writes what is still pending.
[[noreturn]] void run_recorder(const Options& options, const std::string& socket_path,
                               const std::string& recording_folder, int ready, int stop) {
    {
        quorl::LocalListener local(socket_path);
        quorl::TcpListener tcp("127.0.0.1", 0);
        const int backlog = options.local + options.tcp + 16;
        if (local.listen(backlog) || tcp.listen(backlog)) {
            std::fprintf(stderr, "recorder: cannot listen\n");
            _exit(2);
        }
        quorl::Recorder recorder(recording_folder,
                                 nanoseconds{static_cast<std::int64_t>(options.pre * kSecond)},
                                 nanoseconds{static_cast<std::int64_t>(options.post * kSecond)});
        const std::uint16_t port = tcp.port();
        if (::write(ready, &port, sizeof port) != sizeof port) {
            _exit(2);
        }
        ::close(ready);

        const auto pause_ns = static_cast<long>(options.pass_ms * 1e6);
        const timespec pause{pause_ns / kSecond, pause_ns % kSecond};
        bool stopping = false;
        for (;;) {
            while (auto socket = local.accept(quorl::access::NonBlocking)) {
                recorder.add_client(std::move(socket));
            }
            while (auto socket = tcp.accept(quorl::access::NonBlocking)) {
                recorder.add_client(std::move(socket));
            }
            recorder.process();
            if (stopping && recorder.client_count() == 0) {
                break;
            }
            // The pause between passes doubles as the wait for the stop signal.
            pollfd watch{stop, POLLIN, 0};
            const int ready_count = ::ppoll(&watch, 1, &pause, nullptr);
            if (ready_count > 0 && !stopping) {
                char ignored = 0;
                stopping = ::read(stop, &ignored, 1) <= 0;
            }
        }
    }
    std::fflush(stdout);
    _exit(0);
}

// ---------------------------------------------------------------------------------------------
// The probes.

struct ProbeRun {
    std::string thread;
    bool tcp = false;
    bool blackbox = false;
    std::int64_t start = 0;                   // header start time
    std::vector<std::int64_t> ticks;          // every instant logged, ns since the epoch
    std::vector<std::size_t> overrun_cycles;  // cycles whose body overruns on purpose
    std::optional<std::size_t> stall_cycle;   // cycle at which the probe stops logging a while
    bool connected = false;
};

// Cycles of a blackbox probe that overrun: gaps (s) chosen so that some overruns fall inside
// the capture of the previous one (it is extended), some just after a capture ended (the ring
// restarted then) and some with a full history before them. Every other probe first stalls
// for --long-stall-ms, longer than the history kept, with a full history before it: the
// capture must still reach back past the start of the cycle before the stall. The stall must
// end early enough that the cycle behind it fires the trigger within the run.
std::vector<std::size_t> overrun_schedule(const Options& options, int index, std::size_t cycles,
                                          std::optional<std::size_t>& stall_cycle) {
    static constexpr double kGaps[] = {1.0, 6.0, 3.2, 2.5, 4.0};
    std::vector<std::size_t> schedule;
    double at = options.pre + 0.5 + 0.037 * index;  // staggered, and after a full history
    const double stall = options.long_stall_ms / 1000;
    if (stall > 0 && index % 2 == 1 &&
        static_cast<std::size_t>((at + stall + 0.1) * 1000) < cycles) {
        stall_cycle = static_cast<std::size_t>(at * 1000);
        at += stall + kGaps[0];
    }
    for (std::size_t k = stall_cycle ? 1 : 0;; ++k) {
        const auto cycle = static_cast<std::size_t>(at * 1000);
        if (cycle + 1 >= cycles) {
            break;
        }
        schedule.push_back(cycle);
        at += kGaps[k % std::size(kGaps)];
    }
    return schedule;
}

void sleep_until(const timespec& due) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

timespec add_ns(timespec t, std::int64_t ns) {
    const std::int64_t total = t.tv_nsec + ns;
    t.tv_sec += total / kSecond;
    t.tv_nsec = total % kSecond;
    return t;
}

std::int64_t ns_between(const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * kSecond + (b.tv_nsec - a.tv_nsec);
}

// One tick now, as quorl::ProbeGuard logs it, kept for the comparison.
void log_kept(quorl::Probe& probe, std::vector<std::int64_t>& kept) {
    const nanoseconds t = quorl::since_epoch();
    probe.log(t);
    kept.push_back(t.count());
}

// Logs a cycle's start and end exactly as quorl::ProbeGuard does (since_epoch() at
// construction and at destruction), and keeps both instants.
class KeptGuard {
  public:
    KeptGuard(quorl::Probe& probe, std::vector<std::int64_t>& kept) : probe_(probe), kept_(kept) {
        log_kept(probe_, kept_);
    }
    ~KeptGuard() { log_kept(probe_, kept_); }
    KeptGuard(const KeptGuard&) = delete;
    KeptGuard& operator=(const KeptGuard&) = delete;

  private:
    quorl::Probe& probe_;
    std::vector<std::int64_t>& kept_;
};

// One probe as its thread drives it: a cycle per period, or one long cycle while it overruns.
struct LiveProbe {
    ProbeRun* run = nullptr;
    std::unique_ptr<quorl::Probe> probe;
    std::size_t next_overrun = 0;
    bool overrunning = false;
    timespec overrun_end{};
    bool stalled = false;
    bool stall_done = false;
    timespec stall_end{};
};

bool reached(const timespec& now, const timespec& due) {
    return ns_between(due, now) >= 0;
}

// A thread that drives a group of probes: connects and initialises each, waits in `all_ready`
// until every thread has, then wakes every period from `begin` on (absolute sleeps, so a late
// wake-up is followed by shorter periods) and runs one cycle of each probe. A probe that
// overruns stays inside its cycle for the overrun time and skips the periods it misses, as a
// task whose cycle body ran long; its neighbours in the group keep their periods. A probe that
// stalls logs nothing for the stall time, as a task held up between two cycles, and then
// starts its next cycle that much late; its thread, and so its neighbours, go on meanwhile.
std::int64_t run_group(const Options& options, std::vector<ProbeRun*> group,
                       const std::string& socket_path, std::uint16_t port,
                       const std::function<void()>& all_ready, const timespec& begin,
                       std::size_t cycles) {
    std::vector<LiveProbe> live;
    for (ProbeRun* run : group) {
        std::unique_ptr<quorl::AbstractIO> socket;
        if (run->tcp) {
            socket = std::make_unique<quorl::TcpSocket>("127.0.0.1", port);
        } else {
            socket = std::make_unique<quorl::LocalSocket>(socket_path);
        }
        // Blocking, as the Python module opens its probes' sockets.
        run->connected = !socket->open(quorl::access::ReadWrite);
        if (!run->connected) {
            continue;
        }
        LiveProbe probe;
        probe.run = run;
        probe.probe = std::make_unique<quorl::Probe>();
        run->start = quorl::since_epoch().count();
        probe.probe->init(kProcess, run->thread, nanoseconds{run->start}, nanoseconds{kMillisecond},
                          0, std::move(socket));
        if (run->blackbox) {
            probe.probe->set_threshold(
                nanoseconds{static_cast<std::int64_t>(options.threshold_ms * 1e6)});
        }
        run->ticks.reserve(2 * cycles);
        live.push_back(std::move(probe));
    }
    all_ready();

    const auto overrun_ns = static_cast<std::int64_t>(options.overrun_ms * 1e6);
    const auto stall_ns = static_cast<std::int64_t>(options.long_stall_ms * 1e6);
    std::int64_t max_late = 0;
    timespec due = begin;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        sleep_until(due);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        max_late = std::max(max_late, ns_between(due, now));
        for (auto& p : live) {
            ProbeRun& run = *p.run;
            if (p.overrunning) {
                if (reached(now, p.overrun_end)) {
                    log_kept(*p.probe, run.ticks);  // the late end of the long cycle
                    p.overrunning = false;
                }
                continue;
            }
            if (p.stalled) {
                if (!reached(now, p.stall_end)) {
                    continue;
                }
                p.stalled = false;  // this wake's cycle is the late one
            } else if (!p.stall_done && run.stall_cycle && *run.stall_cycle <= cycle) {
                p.stall_done = true;
                p.stalled = true;
                p.stall_end = add_ns(now, stall_ns);
                continue;
            }
            // At or past its cycle, so that a late wake-up never skips an overrun.
            if (p.next_overrun < run.overrun_cycles.size() &&
                run.overrun_cycles[p.next_overrun] <= cycle) {
                ++p.next_overrun;
                log_kept(*p.probe, run.ticks);
                p.overrunning = true;
                p.overrun_end = add_ns(now, overrun_ns);
                continue;
            }
            KeptGuard guard(*p.probe, run.ticks);
        }
        due = add_ns(due, kMillisecond);
    }
    for (auto& p : live) {
        if (p.overrunning) {
            log_kept(*p.probe, p.run->ticks);
        }
        p.probe.reset();  // flushes, writes the sentinel, closes the socket
    }
    return max_late;
}

// ---------------------------------------------------------------------------------------------
// Checking the files.

struct ParsedFile {
    std::string path;
    std::string process;
    std::string thread;
    std::int64_t start = 0;
    quorl::StreamStop stop;
    std::vector<std::int64_t> samples;  // ns since start

    bool ended() const { return stop.end == quorl::StreamEnd::Sentinel; }
};

std::optional<ParsedFile> parse(const fs::path& path) {
    auto file = std::make_unique<quorl::File>(path.string());
    if (file->open(quorl::access::Read)) {
        return std::nullopt;
    }
    quorl::Parser parser(std::move(file));
    parser.load_header();
    parser.load_samples();
    ParsedFile parsed;
    parsed.path = path.string();
    parsed.process = parser.header().process;
    parsed.thread = parser.header().thread;
    parsed.start = parser.header().start;
    parsed.stop = parser.stream_stop();
    parsed.samples = parser.samples();
    return parsed;
}

struct Totals {
    std::int64_t logged = 0;
    std::int64_t recorded = 0;
    std::int64_t lost = 0;
    std::int64_t wrong = 0;  // ticks present but not what was logged at that place
    int files = 0;
    int missing_files = 0;
    int unterminated = 0;
};

// A normal-mode file must hold exactly the ticks its probe logged, in order, and end with a
// sentinel.
void check_recording(const ProbeRun& run, const ParsedFile* file, Totals& totals) {
    const auto logged = static_cast<std::int64_t>(run.ticks.size());
    totals.logged += logged;
    if (file == nullptr) {
        ++totals.missing_files;
        totals.lost += logged;
        std::printf("  %s: no file\n", run.thread.c_str());
        return;
    }
    ++totals.files;
    if (!file->ended()) {
        ++totals.unterminated;
        std::printf("  %s: no sentinel (%s at %" PRId64 ")\n", run.thread.c_str(),
                    quorl::stream_end_name(file->stop.end), file->stop.position);
    }
    const auto recorded = static_cast<std::int64_t>(file->samples.size());
    std::int64_t wrong = 0;
    const auto common = std::min(recorded, logged);
    for (std::int64_t i = 0; i < common; ++i) {
        if (file->samples[i] != run.ticks[i] - file->start) {
            ++wrong;
        }
    }
    wrong += std::max<std::int64_t>(0, recorded - logged);
    totals.recorded += common - std::min(common, wrong);
    totals.lost += std::max<std::int64_t>(0, logged - recorded);
    totals.wrong += wrong;
    if (recorded != logged || wrong != 0) {
        std::printf("  %s: logged %" PRId64 ", file holds %" PRId64 ", %" PRId64 " differ\n",
                    run.thread.c_str(), logged, recorded, wrong);
    }
}

// A capture that the logged ticks call for: it opens at the closing tick of the first cycle
// whose start came more than the threshold after the previous start, later overruns move its
// end, and it stops at the first closing tick at or past the end (or with the stream).
struct ExpectedCapture {
    std::size_t trigger = 0;        // index of the tick that opened it
    std::size_t last = 0;           // index of its last tick
    std::size_t overruns = 0;       // overruns it holds
    std::size_t earlier_start = 0;  // start of the cycle before the overrun that opened it
    std::size_t history_floor = 0;  // first tick its history may hold: the stream's first, or
                                    // the start of the previous capture's last cycle (the ring
                                    // restarts with that cycle)
};

std::vector<ExpectedCapture> expected_captures(const ProbeRun& run, std::int64_t threshold,
                                               std::int64_t post) {
    std::vector<ExpectedCapture> captures;
    const auto& t = run.ticks;
    bool capturing = false;
    bool pending = false;
    std::int64_t record_end = 0;
    std::size_t history_floor = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i % 2 == 0) {
            if (i >= 2 && t[i] - t[i - 2] > threshold) {
                pending = true;
            }
            continue;
        }
        if (pending) {
            pending = false;
            record_end = t[i] + post;
            if (!capturing) {
                capturing = true;
                // i - 1 is the late start; the interval that fired runs to it from i - 3.
                captures.push_back({i, t.size() - 1, 1, i - 3, history_floor});
            } else {
                ++captures.back().overruns;
            }
        } else if (capturing && t[i] >= record_end) {
            capturing = false;
            captures.back().last = i;
            // The history starts afresh with the capture's last cycle, from whose start the
            // next overrun may be measured.
            history_floor = i - 1;
        }
    }
    return captures;
}

struct BlackboxTotals {
    std::size_t injected = 0;
    std::size_t stalls = 0;    // of the injected, stalls between cycles of --long-stall-ms
    std::size_t overruns = 0;  // every cycle start more than the threshold after the previous
    std::size_t expected = 0;
    std::size_t found = 0;
    std::size_t exact = 0;             // ends at the expected tick, with a sentinel
    std::size_t not_a_run = 0;         // ticks not exactly a contiguous run of the logged ones
    std::size_t behind_pair = 0;       // of those: a run behind two ticks at one instant
    std::size_t inverted = 0;          // first tick of the capture is a cycle's closing tick
    std::size_t invented = 0;          // cycles in captures that the task never ran
    std::size_t with_invented = 0;     // captures that hold any
    std::int64_t invented_worst = 0;   // longest start-to-start time of an invented cycle
    std::size_t no_trigger_cycle = 0;  // captures without both starts of the interval that fired
    std::size_t short_history = 0;     // history shorter than promised
    std::size_t unexpected = 0;
    std::vector<double> history_seconds;
};

// Where the capture's ticks from `skip` on sit in the logged ones, as a contiguous run.
std::optional<std::size_t> locate(const std::vector<std::int64_t>& ticks, std::int64_t start,
                                  const std::vector<std::int64_t>& samples, std::size_t skip) {
    if (samples.size() <= skip) {
        return std::nullopt;
    }
    const std::int64_t first = samples[skip] + start;
    auto it = std::lower_bound(ticks.begin(), ticks.end(), first);
    for (; it != ticks.end() && *it == first; ++it) {
        const auto at = static_cast<std::size_t>(it - ticks.begin());
        if (at + samples.size() - skip > ticks.size()) {
            return std::nullopt;
        }
        bool same = true;
        for (std::size_t k = skip; k < samples.size() && same; ++k) {
            same = samples[k] + start == ticks[at + k - skip];
        }
        if (same) {
            return at;
        }
    }
    return std::nullopt;
}

// Cycles of a capture that its task never ran. Read as a reader pairs them up (start, end,
// next start), every cycle of the capture must be a logged cycle with the same start, end and
// next start; any other has a start-to-start or up time that the task never had. Returns how
// many are not, with the longest start-to-start time among them in `worst` and the first of
// them described in `first`. This does not rely on where the capture sits in the logged ticks.
std::size_t invented_cycles(const std::vector<std::int64_t>& ticks, const ParsedFile& file,
                            std::int64_t run_start, std::int64_t& worst, std::string& first) {
    const auto& s = file.samples;
    const std::size_t n = s.size();
    std::size_t invented = 0;
    for (std::size_t k = 0; k < n; k += 2) {
        const std::int64_t start = s[k] + file.start;
        auto it = std::lower_bound(ticks.begin(), ticks.end(), start);
        bool ran = false;
        for (; it != ticks.end() && *it == start && !ran; ++it) {
            const auto j = static_cast<std::size_t>(it - ticks.begin());
            ran = j % 2 == 0 &&
                  (k + 1 >= n || (j + 1 < ticks.size() && ticks[j + 1] == s[k + 1] + file.start)) &&
                  (k + 2 >= n || (j + 2 < ticks.size() && ticks[j + 2] == s[k + 2] + file.start));
        }
        if (ran) {
            continue;
        }
        const std::int64_t jitter = k + 2 < n ? s[k + 2] - s[k] : -1;
        const std::int64_t up = k + 1 < n ? s[k + 1] - s[k] : -1;
        worst = std::max(worst, jitter);
        if (invented++ == 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "(capture tick %zu, %.3f s into the run): start-to-start %.3f ms, up "
                          "%.3f ms",
                          k, static_cast<double>(start - run_start) / kSecond,
                          static_cast<double>(jitter) / 1e6, static_cast<double>(up) / 1e6);
            first = text;
        }
    }
    return invented;
}

// Every capture must be exactly a contiguous run of the probe's logged ticks (nothing added in
// front, nothing left out), begin with a cycle start, hold both starts of the interval that
// fired it and at least the pre-trigger time before the earlier one, and end at the expected
// closing tick with a sentinel.
void check_captures(const Options& options, const ProbeRun& run,
                    const std::vector<const ParsedFile*>& files, BlackboxTotals& totals) {
    const auto threshold = static_cast<std::int64_t>(options.threshold_ms * 1e6);
    const auto pre = static_cast<std::int64_t>(std::max(options.pre, 2.0) * kSecond);
    const auto post = static_cast<std::int64_t>(std::max(options.post, 2.0) * kSecond);
    const auto expected = expected_captures(run, threshold, post);
    totals.injected += run.overrun_cycles.size() + (run.stall_cycle ? 1 : 0);
    totals.stalls += run.stall_cycle ? 1 : 0;
    for (const auto& capture : expected) {
        totals.overruns += capture.overruns;
    }
    totals.expected += expected.size();

    std::vector<bool> matched(expected.size(), false);
    for (const ParsedFile* file : files) {
        std::int64_t worst = 0;
        std::string first_invented;
        const std::size_t invented =
            invented_cycles(run.ticks, *file, run.start, worst, first_invented);
        if (invented != 0) {
            totals.invented += invented;
            ++totals.with_invented;
            totals.invented_worst = std::max(totals.invented_worst, worst);
            std::printf("  %s: capture %s holds %zu cycles the task never ran, the first %s\n",
                        run.thread.c_str(), file->path.c_str(), invented, first_invented.c_str());
        }

        // A capture that is a run of the logged ticks only behind two ticks at one instant (a
        // made-up base for the history) fails, but is placed all the same, so that the checks
        // below still tell what else is wrong with it.
        std::size_t skip = 0;
        auto at = locate(run.ticks, file->start, file->samples, 0);
        if (!at && file->samples.size() >= 2 && file->samples[0] == file->samples[1]) {
            at = locate(run.ticks, file->start, file->samples, 2);
            skip = at ? 2 : 0;
        }
        if (!at) {
            ++totals.not_a_run;
            ++totals.unexpected;
            std::printf("  %s: capture %s is not a run of the logged ticks\n", run.thread.c_str(),
                        file->path.c_str());
            continue;
        }
        const std::size_t first = *at;
        const std::size_t last = first + file->samples.size() - skip - 1;
        if (skip != 0) {
            ++totals.not_a_run;
            ++totals.behind_pair;
            std::printf(
                "  %s: capture %s begins with two ticks at %.3f s that precede the run of "
                "logged ticks %zu to %zu\n",
                run.thread.c_str(), file->path.c_str(),
                static_cast<double>(file->samples[0] + file->start - run.start) / kSecond, first,
                last);
        }
        std::size_t which = expected.size();
        for (std::size_t k = 0; k < expected.size(); ++k) {
            if (expected[k].trigger >= first && expected[k].trigger <= last) {
                which = k;
            }
        }
        if (which == expected.size() || matched[which]) {
            ++totals.unexpected;
            std::printf("  %s: capture %s [%zu, %zu] answers no overrun\n", run.thread.c_str(),
                        file->path.c_str(), first, last);
            continue;
        }
        matched[which] = true;
        ++totals.found;
        const ExpectedCapture& want = expected[which];
        if (last == want.last && file->ended()) {
            ++totals.exact;
        } else {
            std::printf("  %s: capture %s ends at tick %zu, expected %zu (%s)\n",
                        run.thread.c_str(), file->path.c_str(), last, want.last,
                        quorl::stream_end_name(file->stop.end));
        }
        if (first % 2 != 0) {
            ++totals.inverted;
            std::printf("  %s: capture %s begins with tick %zu, a cycle's closing tick\n",
                        run.thread.c_str(), file->path.c_str(), first);
        }
        // Both starts of the interval that fired, also where the previous capture holds the
        // earlier one.
        const std::size_t must_begin = want.earlier_start;
        const std::int64_t earlier = run.ticks[want.earlier_start];
        if (first > must_begin) {
            ++totals.no_trigger_cycle;
            std::printf(
                "  %s: capture %s begins at tick %zu (%.3f s), after the start at tick "
                "%zu (%.3f s) whose interval of %.3f s to the next start fired it\n",
                run.thread.c_str(), file->path.c_str(), first,
                static_cast<double>(run.ticks[first] - run.start) / kSecond, must_begin,
                static_cast<double>(run.ticks[must_begin] - run.start) / kSecond,
                static_cast<double>(run.ticks[want.earlier_start + 2] - earlier) / kSecond);
        }
        // History before the earlier start: pre-trigger time, less the ring's chunk
        // granularity, unless an earlier capture or the stream's start limits it.
        const std::int64_t history = earlier - run.ticks[first];
        totals.history_seconds.push_back(static_cast<double>(history) / kSecond);
        const std::int64_t granularity = 100 * kMillisecond;
        const std::int64_t promised =
            std::min(pre, earlier - run.ticks[want.history_floor]) - granularity;
        if (history < promised) {
            ++totals.short_history;
            std::printf(
                "  %s: capture %s holds %.3f s before the start of the cycle before the "
                "overrun, %.3f s promised\n",
                run.thread.c_str(), file->path.c_str(), static_cast<double>(history) / kSecond,
                static_cast<double>(promised + granularity) / kSecond);
        }
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (!matched[k]) {
            std::printf("  %s: no capture for the overrun closing at tick %zu (%.3f s)\n",
                        run.thread.c_str(), expected[k].trigger,
                        static_cast<double>(run.ticks[expected[k].trigger] - run.start) / kSecond);
        }
    }
}

std::map<std::string, int> count_messages(const fs::path& log) {
    std::map<std::string, int> counts;
    std::ifstream in(log);
    std::string line;
    static const char* kKinds[] = {
        "New client",     "Header parsed",    "Client disconnected",
        "Blackbox mode",  "Blackbox trigger", "Blackbox recording complete",
        "Read error",     "WARNING",          "Cannot create",
        "already exists", "Dropping client"};
    while (std::getline(in, line)) {
        for (const char* kind : kKinds) {
            if (line.find(kind) != std::string::npos) {
                ++counts[kind];
            }
        }
    }
    return counts;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        usage();
        return 2;
    }
    fs::path folder;
    if (options.folder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "quorl-stress-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        folder = pattern;
    } else {
        folder = options.folder;
        fs::create_directories(folder);
    }
    const std::string socket_path = (folder / "recorder.sock").string();
    const fs::path recordings = folder / "recordings";
    const fs::path log = folder / "recorder.log";
    const int probes = options.local + options.tcp;
    const auto cycles = static_cast<std::size_t>(options.seconds * 1000);

    std::printf(
        "recorder_stress: %d local + %d TCP probes at 1 kHz for %.0f s%s, %d probes per "
        "thread, recorder passes every %.2f ms, files in %s\n",
        options.local, options.tcp, options.seconds,
        options.blackbox ? ", a quarter in blackbox mode" : "", options.probes_per_thread,
        options.pass_ms, folder.c_str());
    std::fflush(stdout);

    // The recorder is forked before any thread exists.
    int ready_pipe[2];
    int stop_pipe[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(stop_pipe) != 0) {
        std::perror("pipe");
        return 2;
    }
    const auto recorder_begin = std::chrono::steady_clock::now();
    const pid_t recorder = ::fork();
    if (recorder == 0) {
        ::close(ready_pipe[0]);
        ::close(stop_pipe[1]);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::close(out);
        run_recorder(options, socket_path, recordings.string(), ready_pipe[1], stop_pipe[0]);
    }
    ::close(ready_pipe[1]);
    ::close(stop_pipe[0]);
    std::uint16_t port = 0;
    if (::read(ready_pipe[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the recorder did not start\n");
        return 2;
    }

    std::vector<ProbeRun> runs(static_cast<std::size_t>(probes));
    int blackbox_index = 0;
    for (int i = 0; i < probes; ++i) {
        ProbeRun& run = runs[static_cast<std::size_t>(i)];
        run.tcp = i >= options.local;
        char name[32];
        std::snprintf(name, sizeof name, run.tcp ? "tcp%03d" : "local%03d",
                      run.tcp ? i - options.local : i);
        run.thread = name;
        // Every fourth probe, spread over both kinds of socket.
        run.blackbox = options.blackbox && i % 4 == 3;
        if (run.blackbox) {
            run.overrun_cycles =
                overrun_schedule(options, blackbox_index++, cycles, run.stall_cycle);
        }
    }

    // Once every probe is connected, the cycles of all of them start together shortly after.
    timespec begin{};
    auto set_begin = [&begin]() noexcept {
        ::clock_gettime(CLOCK_MONOTONIC, &begin);
        begin = add_ns(begin, 100 * kMillisecond);
    };
    // Probes are dealt out round-robin, so that every thread drives local and TCP probes and
    // blackbox ones alike.
    const int thread_count = (probes + options.probes_per_thread - 1) / options.probes_per_thread;
    std::vector<std::vector<ProbeRun*>> groups(static_cast<std::size_t>(thread_count));
    for (int i = 0; i < probes; ++i) {
        groups[static_cast<std::size_t>(i % thread_count)].push_back(
            &runs[static_cast<std::size_t>(i)]);
    }
    std::barrier ready(thread_count + 1, set_begin);
    const std::function<void()> all_ready = [&ready] { ready.arrive_and_wait(); };
    std::vector<std::int64_t> late(groups.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        threads.emplace_back([&, g, port] {
            late[g] = run_group(options, groups[g], socket_path, port, all_ready, begin, cycles);
        });
    }
    all_ready();
    const auto load_begin = std::chrono::steady_clock::now();
    for (auto& thread : threads) {
        thread.join();
    }
    const std::int64_t max_late = *std::max_element(late.begin(), late.end());
    const double load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_begin).count();

    ::close(stop_pipe[1]);
    int status = 0;
    rusage usage{};
    if (::wait4(recorder, &status, 0, &usage) != recorder) {
        std::perror("wait4");
        return 2;
    }
    RecorderUsage recorder_usage;
    recorder_usage.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recorder_begin).count();
    recorder_usage.cpu_seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    recorder_usage.peak_rss_kib = usage.ru_maxrss;
    recorder_usage.status = status;

    // Parse every file and sort it to its probe by the thread name in its header.
    std::vector<ParsedFile> parsed;
    for (const auto& entry : fs::directory_iterator(recordings)) {
        if (entry.path().extension() == ".tick") {
            if (auto file = parse(entry.path())) {
                parsed.push_back(std::move(*file));
            } else {
                std::printf("  cannot open %s\n", entry.path().c_str());
            }
        }
    }
    std::map<std::string, std::vector<const ParsedFile*>> by_thread;
    for (const auto& file : parsed) {
        const auto at = file.thread.find('@');
        by_thread[file.thread.substr(0, at)].push_back(&file);
    }

    Totals totals;
    BlackboxTotals blackbox;
    int not_connected = 0;
    for (const auto& run : runs) {
        if (!run.connected) {
            ++not_connected;
            continue;
        }
        const auto found = by_thread.find(run.thread);
        if (run.blackbox) {
            static const std::vector<const ParsedFile*> none;
            check_captures(options, run, found == by_thread.end() ? none : found->second, blackbox);
            continue;
        }
        const ParsedFile* file = nullptr;
        if (found != by_thread.end()) {
            if (found->second.size() != 1) {
                std::printf("  %s: %zu files\n", run.thread.c_str(), found->second.size());
            }
            file = found->second.front();
        }
        check_recording(run, file, totals);
    }

    const auto messages = count_messages(log);
    const double ticks_per_second = static_cast<double>(totals.logged) / load_seconds;
    std::printf("\nrecorder_stress results\n");
    std::printf("  probes connected      %d of %d\n", probes - not_connected, probes);
    std::printf("  load phase            %.1f s, worst wake-up %.1f ms late\n", load_seconds,
                static_cast<double>(max_late) / 1e6);
    std::printf("  normal-mode files     %d (%d missing, %d without sentinel)\n", totals.files,
                totals.missing_files, totals.unterminated);
    std::printf("  ticks logged          %" PRId64 " by normal-mode probes (%.0f per second)\n",
                totals.logged, ticks_per_second);
    std::printf("  ticks recorded        %" PRId64 "\n", totals.recorded);
    std::printf("  ticks lost            %" PRId64 "\n", totals.lost);
    std::printf("  ticks wrong           %" PRId64 "\n", totals.wrong);
    std::printf("  recorder CPU          %.1f s of %.1f s wall = %.1f %% of one core\n",
                recorder_usage.cpu_seconds, recorder_usage.wall_seconds,
                100.0 * recorder_usage.cpu_seconds / recorder_usage.wall_seconds);
    std::printf("  recorder peak memory  %.1f MiB (max RSS)\n",
                static_cast<double>(recorder_usage.peak_rss_kib) / 1024.0);
    std::printf("  recorder exit         %s %d\n", WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    std::printf("  recorder messages    ");
    for (const auto& [kind, count] : messages) {
        std::printf(" %s: %d;", kind.c_str(), count);
    }
    std::printf("\n");
    bool ok = not_connected == 0 && totals.lost == 0 && totals.wrong == 0 &&
              totals.missing_files == 0 && totals.unterminated == 0 && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    if (options.blackbox) {
        std::printf(
            "  blackbox overruns     %zu injected (%zu of them stalls of %.0f ms), %zu in "
            "all (with late wake-ups)\n",
            blackbox.injected, blackbox.stalls, options.long_stall_ms, blackbox.overruns);
        std::printf(
            "  captures              %zu expected, %zu found, %zu end where expected, "
            "%zu unexpected\n",
            blackbox.expected, blackbox.found, blackbox.exact, blackbox.unexpected);
        std::printf(
            "  capture ticks         %zu captures not exactly a run of logged ticks (%zu a run "
            "behind two ticks at one instant), %zu begin with a closing tick\n",
            blackbox.not_a_run, blackbox.behind_pair, blackbox.inverted);
        std::printf("  invented cycles       %zu in %zu captures (start-to-start up to %.3f s)\n",
                    blackbox.invented, blackbox.with_invented,
                    static_cast<double>(blackbox.invented_worst) / kSecond);
        std::printf(
            "  trigger cycle         missing from %zu captures (the start before the "
            "overrun absent)\n",
            blackbox.no_trigger_cycle);
        std::printf(
            "  history               min %.3f s, median %.3f s, max %.3f s before the start "
            "of the cycle before the overrun (pre %.1f s); short in %zu captures\n",
            percentile(blackbox.history_seconds, 0), percentile(blackbox.history_seconds, 0.5),
            percentile(blackbox.history_seconds, 1), std::max(options.pre, 2.0),
            blackbox.short_history);
        ok = ok && blackbox.found == blackbox.expected && blackbox.exact == blackbox.expected &&
             blackbox.unexpected == 0 && blackbox.short_history == 0 && blackbox.inverted == 0 &&
             blackbox.not_a_run == 0 && blackbox.invented == 0 && blackbox.no_trigger_cycle == 0;
    }
    std::printf("  verdict               %s\n", ok ? "PASS" : "FAIL");

    if (!options.keep && options.folder.empty()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return ok ? 0 : 1;
}
