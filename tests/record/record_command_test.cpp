// `quorl record` as a user meets it: the real program in a child process, real probes on its
// local socket and over TCP, stop signals, a second service on the same socket, bad command
// lines, and a file system with too little free space.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/listener.h"
#include "core/probe.h"
#include "core/socket.h"
#include "record_process.h"
#include "support/case_name.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::RecordProcess;
using testing::TempDir;

constexpr std::int64_t kMillisecond = 1'000'000;

// Polls `done` every millisecond until it holds or the deadline passes.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds{1});
    }
    return done();
}

// A real probe streaming to the service over a blocking socket, keeping every tick it logged
// as a reader of the recording must find it: ns since the stream's start.
class StreamingProbe {
  public:
    StreamingProbe(std::unique_ptr<AbstractSocket> socket, const std::string& thread)
        : start_(since_epoch()) {
        connected = !socket->open(access::ReadWrite);
        sock_ = socket->sock();
        probe.init("record_test", thread, start_, milliseconds{1}, 10, std::move(socket));
    }
    // Cycles of 1 ms with 200 µs of work, on a clock of their own so that logging is quick.
    void cycles(int count) {
        for (int i = 0; i < count; ++i, next_ += kMillisecond) {
            for (const std::int64_t t : {next_, next_ + 200'000}) {
                probe.log(start_ + nanoseconds{t});
                logged.push_back(t);
            }
        }
    }
    // Hands everything logged to the socket, then waits until the service has taken it all
    // from there (for TCP: until it is acknowledged, so it waits in the service's socket).
    bool delivered() {
        probe.flush();
        return eventually([&] {
            int unread = 0;
            return ::ioctl(sock_, SIOCOUTQ, &unread) == 0 && unread == 0;
        });
    }

    bool connected = false;
    Probe probe;
    std::vector<std::int64_t> logged;

  private:
    nanoseconds start_;
    int sock_ = -1;
    std::int64_t next_ = kMillisecond;
};

std::vector<std::int64_t> slice(const std::vector<std::int64_t>& all, std::size_t begin,
                                std::size_t end) {
    return {all.begin() + static_cast<std::ptrdiff_t>(begin),
            all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The tick files of a folder by file name, as a reader sees them.
std::map<std::string, testing::ReadBack> recordings(const std::filesystem::path& folder) {
    std::map<std::string, testing::ReadBack> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".tick") {
            files[entry.path().filename().string()] = testing::read_back(entry.path().string());
        }
    }
    return files;
}

// The one file whose name ends with `suffix`; empty when there is not exactly one.
std::string file_ending(const std::map<std::string, testing::ReadBack>& files,
                        const std::string& suffix) {
    std::string found;
    for (const auto& [name, file] : files) {
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            if (!found.empty()) {
                return {};
            }
            found = name;
        }
    }
    return found;
}

// --- Recording and stopping ---------------------------------------------------------------

struct StopCase {
    std::string what;
    int signal_number;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.what;
}

class RecordStop : public ::testing::TestWithParam<StopCase> {};

// Two probes, one on the local socket and one over TCP (port chosen by the system), are
// recorded tick for tick; a stop signal finishes both files with their sentinels, including
// what the local probe sent just before the signal, and removes the socket file.
TEST_P(RecordStop, FinishesEveryFileTickForTick) {
    TempDir dir;
    const std::string socket_path = dir.file("recorder.sock");
    const auto folder = dir.path() / "recordings";
    RecordProcess record({"--folder", folder.string(), "--socket", socket_path, "--tcp", "0",
                          "--pre", "2", "--post", "2"});
    const auto tcp_line =
        record.wait_for(R"(\[Recorder\] Listening on 127\.0\.0\.1:(\d+) \(TCP\))");
    ASSERT_TRUE(tcp_line) << record.out() << record.err();
    EXPECT_NE(record.out().find("[Recorder] Listening on " + socket_path + "\n"),
              std::string::npos);
    const auto port = static_cast<std::uint16_t>(std::stoi((*tcp_line)[1].str()));

    StreamingProbe local(std::make_unique<LocalSocket>(socket_path), "local");
    StreamingProbe tcp(std::make_unique<TcpSocket>("127.0.0.1", port), "tcp");
    ASSERT_TRUE(local.connected && tcp.connected);
    local.cycles(20'000);
    tcp.cycles(20'000);
    ASSERT_TRUE(local.delivered() && tcp.delivered());
    // Still in the service's socket when the signal arrives, more than one pass reads: read
    // before the files end. The service is stopped meanwhile, so that it cannot read any of
    // it before the signal.
    record.signal(SIGSTOP);
    local.cycles(10'000);
    local.probe.flush();
    record.signal(GetParam().signal_number);
    record.signal(SIGCONT);
    EXPECT_EQ(record.exit_code(), 0) << record.out() << record.err();
    EXPECT_NE(record.out().find("[Recorder] Stopping on " + GetParam().what), std::string::npos)
        << record.out();
    EXPECT_FALSE(std::filesystem::exists(socket_path));

    const auto files = recordings(folder);
    ASSERT_EQ(files.size(), 2u) << record.out();
    for (const StreamingProbe* probe : {&local, &tcp}) {
        const std::string thread = probe == &local ? "local" : "tcp";
        SCOPED_TRACE(thread);
        const std::string name = file_ending(files, "_record_test_" + thread + ".tick");
        ASSERT_FALSE(name.empty());
        const auto& file = files.at(name);
        EXPECT_EQ(file.thread, thread);
        EXPECT_EQ(file.ticks, probe->logged);
        EXPECT_TRUE(file.ends_with_sentinel);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGHUP", SIGHUP}),
                         testing::NameFromWhat());

// A second service on the socket of a running one refuses to start and leaves the first
// serving its probes.
TEST(RecordSocket, ASecondServiceOnALiveSocketRefusesAndLeavesTheFirstRunning) {
    TempDir dir;
    const std::string socket_path = dir.file("recorder.sock");
    RecordProcess first({"--folder", dir.file("first"), "--socket", socket_path});
    ASSERT_TRUE(first.wait_for("Listening on " + socket_path)) << first.err();

    RecordProcess second({"--folder", dir.file("second"), "--socket", socket_path});
    EXPECT_EQ(second.exit_code(), 2);
    EXPECT_NE(second.err().find("cannot listen on " + socket_path + ": Address already in use"),
              std::string::npos)
        << second.err();
    EXPECT_FALSE(
        std::filesystem::exists(dir.file("second")));  // a failed start leaves nothing behind

    ASSERT_TRUE(first.running());
    {
        StreamingProbe probe(std::make_unique<LocalSocket>(socket_path), "after");
        ASSERT_TRUE(probe.connected);
        probe.cycles(100);
        ASSERT_TRUE(probe.delivered());
        first.signal(SIGTERM);
        EXPECT_EQ(first.exit_code(), 0);
        const auto files = recordings(dir.file("first"));
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->second.ticks, probe.logged);
    }
}

// --- Where TCP listens --------------------------------------------------------------------

struct TcpCase {
    std::string what;
    std::string option;
    std::string shown_host;  // as the "Listening on" line shows the bound address
    bool open_to_others;
};

void PrintTo(const TcpCase& c, std::ostream* out) {
    *out << c.what;
}

class RecordTcp : public ::testing::TestWithParam<TcpCase> {};

// A port alone binds the loopback address only; other machines are let in only when a host
// is given, and the service then says that anyone who reaches it can send recordings.
TEST_P(RecordTcp, BindsTheLoopbackAddressUnlessAHostIsGiven) {
    const auto& c = GetParam();
    TempDir dir;
    RecordProcess record(
        {"--folder", dir.file("rec"), "--socket", dir.file("s"), "--tcp", c.option});
    const auto line = record.wait_for(R"(Listening on (\S+):(\d+) \(TCP\))");
    ASSERT_TRUE(line) << record.out() << record.err();
    EXPECT_EQ((*line)[1].str(), c.shown_host);
    EXPECT_NE((*line)[2].str(), "0");
    record.signal(SIGTERM);
    EXPECT_EQ(record.exit_code(), 0);
    EXPECT_EQ(
        record.out().find("open to other machines, without authentication") != std::string::npos,
        c.open_to_others)
        << record.out();
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RecordTcp,
    ::testing::Values(TcpCase{"port alone", "0", "127.0.0.1", false},
                      TcpCase{"loopback host", "127.0.0.1:0", "127.0.0.1", false},
                      TcpCase{"every interface", "0.0.0.0:0", "0.0.0.0", true}),
    testing::NameFromWhat());

TEST(RecordHelp, SaysWhoCanReachTheTcpPort) {
    RecordProcess help({"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    const std::string text = help.out();
    for (const char* words :
         {"loopback address 127.0.0.1", "0.0.0.0:PORT", "no authentication", "--min-free"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    }
}

// --- Bad command lines --------------------------------------------------------------------

struct UsageCase {
    std::string what;
    std::vector<std::string> arguments;  // FOLDER and SOCKET stand for the test's paths
    std::string message;                 // part of what standard error says
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.what;
}

class RecordUsage : public ::testing::TestWithParam<UsageCase> {};

// Every bad command line ends with status 2 and a message that names the problem, before
// anything is created: no folder, no socket file.
TEST_P(RecordUsage, FailsWithStatus2AndSaysWhy) {
    const auto& c = GetParam();
    TempDir dir;
    testing::write_bytes(dir.file("plain"), {1});
    // A TCP port that is taken already.
    TcpListener taken("127.0.0.1", 0);
    ASSERT_FALSE(taken.listen(1));
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) {
        std::string word = argument;
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"FOLDER", dir.file("rec")},
              {"SOCKET", dir.file("s")},
              {"PLAIN", dir.file("plain")},
              {"TAKEN", std::to_string(taken.port())}}) {
            for (auto at = word.find(name); at != std::string::npos; at = word.find(name)) {
                word.replace(at, name.size(), value);
            }
        }
        arguments.push_back(word);
    }
    RecordProcess record(arguments);
    EXPECT_EQ(record.exit_code(), 2) << record.out();
    std::string expected = c.message;
    if (const auto at = expected.find("TAKEN"); at != std::string::npos) {
        expected.replace(at, 5, std::to_string(taken.port()));
    }
    EXPECT_NE(record.err().find(expected), std::string::npos) << record.err();
    EXPECT_EQ(record.out(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("rec")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("s")));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RecordUsage,
    ::testing::Values(UsageCase{"no folder", {"--socket", "SOCKET"}, "--folder"},
                      UsageCase{"folder is a file",
                                {"--folder", "PLAIN", "--socket", "SOCKET"},
                                "it exists and is not a folder"},
                      UsageCase{"folder under a file",
                                {"--folder", "PLAIN/rec", "--socket", "SOCKET"},
                                "cannot create the folder"},
                      UsageCase{
                          "option without value", {"--folder", "FOLDER", "--socket"}, "--socket"},
                      UsageCase{"socket in a missing folder",
                                {"--folder", "FOLDER", "--socket", "FOLDER/missing/s"},
                                "No such file or directory"},
                      UsageCase{"socket path too long",
                                {"--folder", "FOLDER", "--socket", "/tmp/" + std::string(110, 's')},
                                "longer than 107 bytes"},
                      UsageCase{"tcp port not a number",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--tcp", "http"},
                                "no port"},
                      UsageCase{"tcp port too large",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--tcp", "65536"},
                                "no port"},
                      UsageCase{"tcp without host",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--tcp", ":5555"},
                                "names no host"},
                      UsageCase{"ipv6 without brackets",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--tcp", "::1:5555"},
                                "in brackets"},
                      UsageCase{"tcp port taken",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--tcp", "TAKEN"},
                                "cannot listen on 127.0.0.1:TAKEN: Address already in use"},
                      UsageCase{"negative history",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--pre=-1"},
                                "negative"},
                      UsageCase{"post not a number",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--post", "nan"},
                                "not a number"},
                      UsageCase{"size without number",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--min-free", "G"},
                                "not a size"},
                      UsageCase{"size with unknown unit",
                                {"--folder", "FOLDER", "--socket", "SOCKET", "--min-free", "12X"},
                                "'12X' is not a size"}),
    testing::NameFromWhat());

// --- Free space ---------------------------------------------------------------------------

// Free space and size of the file system that holds `path`.
struct Space {
    std::uint64_t free = 0;
    std::uint64_t size = 0;
};
Space space_of(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
            static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

// Logs `cycles` on another thread; false when logging is still held at the deadline, which
// only a service that stopped reading its probes can cause. The service is then killed, which
// ends the probe's wait.
bool log_without_being_held(StreamingProbe& probe, int cycles, RecordProcess& record) {
    auto logging = std::async(std::launch::async, [&] { probe.cycles(cycles); });
    if (logging.wait_for(testing::kDeadline) == std::future_status::ready) {
        return true;
    }
    record.signal(SIGKILL);
    return false;
}

// With less free space than --min-free from the start, nothing is written, yet the probes are
// read all along: they log far more than their buffers and the sockets hold, without waiting
// for good and without losing a tick to a failed write.
TEST(RecordFreeSpace, BelowTheMinimumNothingIsWrittenAndNoProbeIsHeld) {
    TempDir dir;
    const auto folder = dir.path() / "recordings";
    const std::string socket_path = dir.file("recorder.sock");
    const Space space = space_of(dir.path().string());
    ASSERT_GT(space.size, 0u);
    RecordProcess record({"--folder", folder.string(), "--socket", socket_path, "--min-free",
                          std::to_string(space.size * 2)});
    ASSERT_TRUE(record.wait_for("recording paused")) << record.out() << record.err();
    EXPECT_NE(record.out().find("[Recorder] Free space on " + folder.string() + " is "),
              std::string::npos)
        << record.out();

    StreamingProbe first(std::make_unique<LocalSocket>(socket_path), "first");
    StreamingProbe second(std::make_unique<LocalSocket>(socket_path), "second");
    ASSERT_TRUE(first.connected && second.connected);
    // 400 000 cycles are 3.2 MB a probe: more than a probe and its socket hold unread.
    ASSERT_TRUE(log_without_being_held(first, 400'000, record));
    ASSERT_TRUE(log_without_being_held(second, 400'000, record));
    ASSERT_TRUE(first.delivered() && second.delivered());
    for (StreamingProbe* probe : {&first, &second}) {
        EXPECT_TRUE(probe->probe.recording());
        EXPECT_EQ(probe->probe.dropped_ticks(), 0u);
    }
    EXPECT_TRUE(recordings(folder).empty());

    record.signal(SIGTERM);
    EXPECT_EQ(record.exit_code(), 0) << record.out();
    EXPECT_TRUE(recordings(folder).empty());
}

// A file system of its own for one service: a small tmpfs mounted over the recording folder
// in a mount namespace that a helper process holds, so that the test can fill it and free it
// again while the service runs, and read the files after the service has ended.
class SmallDisk {
  public:
    SmallDisk(const std::string& folder, const char* size) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            throw std::runtime_error("pipe");
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const bool mounted =
                ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mkdir(folder.c_str(), 0700) == 0 &&
                ::mount("tmpfs", folder.c_str(), "tmpfs", 0, size) == 0;
            const char answer = mounted ? '!' : 'n';
            if (::write(ready[1], &answer, 1) != 1 || !mounted) {
                ::_exit(0);
            }
            char ignored = 0;
            while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 0;
        mounted_ = ::read(ready[0], &answer, 1) == 1 && answer == '!';
        ::close(ready[0]);
        namespace_path_ = "/proc/" + std::to_string(holder_) + "/ns/mnt";
        inside_ = "/proc/" + std::to_string(holder_) + "/root" + folder;
    }
    ~SmallDisk() {
        ::close(release_);
        int status = 0;
        ::waitpid(holder_, &status, 0);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // For the service's child process: enters the namespace in which the folder is small.
    std::function<void()> enter() const {
        const char* path = namespace_path_.c_str();
        return [path] {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) {
                ::_exit(126);
            }
        };
    }
    // The folder as this process reaches it.
    const std::string& inside() const { return inside_; }

  private:
    pid_t holder_ = -1;
    int release_ = -1;
    bool mounted_ = false;
    std::string namespace_path_;
    std::string inside_;
};

// The folder's file system fills up while two probes record: both files are finished with
// their sentinels and stay as they are while the probes go on; once space is freed, each
// stream goes on in a "_2" file from its next cycle start, tick for tick.
TEST(RecordFreeSpace, FilesAreFinishedWhileSpaceIsLowAndRecordingResumesInNewFiles) {
    TempDir dir;
    const std::string folder = dir.file("recordings");
    const std::string socket_path = dir.file("recorder.sock");
    SmallDisk disk(folder, "size=64m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    // Paused below 16 MiB, resumed from 32 MiB free.
    RecordProcess record({"--folder", folder, "--socket", socket_path, "--min-free", "16M"},
                         disk.enter());
    ASSERT_TRUE(record.wait_for("Listening on " + socket_path)) << record.out() << record.err();

    StreamingProbe first(std::make_unique<LocalSocket>(socket_path), "first");
    StreamingProbe second(std::make_unique<LocalSocket>(socket_path), "second");
    ASSERT_TRUE(first.connected && second.connected);
    for (StreamingProbe* probe : {&first, &second}) {
        probe->cycles(5'000);
        ASSERT_TRUE(probe->delivered());
    }

    const std::string filler = disk.inside() + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 56; ++i) {
            fill.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ASSERT_TRUE(record.wait_for("recording paused")) << record.out();
    auto files = recordings(disk.inside());
    ASSERT_EQ(files.size(), 2u);
    std::map<std::string, std::vector<std::uint8_t>> finished;
    for (StreamingProbe* probe : {&first, &second}) {
        const std::string thread = probe == &first ? "first" : "second";
        SCOPED_TRACE(thread);
        const std::string name = file_ending(files, "_record_test_" + thread + ".tick");
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(files[name].ticks, probe->logged);
        EXPECT_TRUE(files[name].ends_with_sentinel);
        finished[name] = testing::read_bytes(disk.inside() + "/" + name);
    }

    // Paused: read, not written.
    for (StreamingProbe* probe : {&first, &second}) {
        ASSERT_TRUE(log_without_being_held(*probe, 5'000, record));
        ASSERT_TRUE(probe->delivered());
    }
    EXPECT_EQ(recordings(disk.inside()).size(), 2u);
    for (const auto& [name, bytes] : finished) {
        EXPECT_EQ(testing::read_bytes(disk.inside() + "/" + name), bytes) << name;
    }

    std::filesystem::remove(filler);
    ASSERT_TRUE(record.wait_for("recording resumed")) << record.out();
    const std::size_t resumed_at = first.logged.size();
    for (StreamingProbe* probe : {&first, &second}) {
        probe->cycles(5'000);
        ASSERT_TRUE(probe->delivered());
    }
    record.signal(SIGTERM);
    EXPECT_EQ(record.exit_code(), 0) << record.out();

    files = recordings(disk.inside());
    EXPECT_EQ(files.size(), 4u);
    for (StreamingProbe* probe : {&first, &second}) {
        const std::string thread = probe == &first ? "first" : "second";
        SCOPED_TRACE(thread);
        const std::string name = file_ending(files, "_record_test_" + thread + "_2.tick");
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(files[name].thread, thread);
        EXPECT_EQ(files[name].ticks, slice(probe->logged, resumed_at, probe->logged.size()));
        EXPECT_TRUE(files[name].ends_with_sentinel);
    }
    for (const auto& [name, bytes] : finished) {
        EXPECT_EQ(testing::read_bytes(disk.inside() + "/" + name), bytes) << name;
    }
}

}  // namespace
}  // namespace quorl
