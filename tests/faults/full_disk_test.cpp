// The recorder's folder fills up while probes stream to it. Two ways to make a disk full for
// the recorder's process alone:
//   - a 256 KiB tmpfs mounted over the folder in a mount namespace of the recorder's own
//     (needs the right to mount; skipped where the sandbox refuses it). The test reaches the
//     files through /proc/<pid>/root while the recorder still lives;
//   - a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored): writes past 64 KiB fail with EFBIG,
//     per file, so one large recording fills "its disk" while the others have room.
// Either way the recorder must keep reading every client (the probes never block), keep
// running, and leave every file an exact prefix of its stream: nothing lost beyond what
// did not fit. It says so once per file whose stream it had to cut.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/probe.h"
#include "core/socket.h"
#include "fault_support.h"
#include "support/case_name.h"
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
constexpr long kFileSizeLimit = 64 * 1024;
constexpr char kTmpfsOptions[] = "size=256k";

enum class Disk { Tmpfs, FileSizeLimit };

struct DiskCase {
    std::string what;
    Disk disk;
};

// A probe on the recorder's socket that keeps what it logged (ns since the start).
struct StreamingProbe {
    StreamingProbe(const std::string& socket_path, const std::string& thread) {
        auto socket = std::make_unique<LocalSocket>(socket_path);
        connected = !socket->open(access::ReadWrite);
        sock = socket->sock();
        probe = std::make_unique<Probe>();
        probe->init("disk", thread, nanoseconds{kStart}, milliseconds{1}, 0, std::move(socket));
    }
    void cycles(std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i, next += 1'000'000) {
            for (const std::int64_t t : {next, next + 200'000}) {
                probe->log(nanoseconds{kStart + t});
                logged.push_back(t);
            }
        }
    }

    // True once the recorder has read every byte sent so far.
    bool all_read() const {
        int unread = 0;
        return ::ioctl(sock, SIOCOUTQ, &unread) == 0 && unread == 0;
    }

    bool connected = false;
    int sock = -1;
    std::unique_ptr<Probe> probe;
    std::vector<std::int64_t> logged;
    std::int64_t next = 1'000'000;
};

// Makes the disk full for this process only; false when this environment does not allow it.
bool make_disk_small(Disk disk, const std::string& folder) {
    if (disk == Disk::FileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing the process
        const rlimit limit{kFileSizeLimit, kFileSizeLimit};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // A namespace of its own, so that the mount disappears with the process.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mkdir(folder.c_str(), 0700) == 0 &&
           ::mount("tmpfs", folder.c_str(), "tmpfs", 0, kTmpfsOptions) == 0;
}

// The line by which the recorder gives up a file of one of this test's probes.
std::string cannot_write_line(const std::string& folder, const std::string& thread, int error) {
    return "[Recorder] Cannot write " + folder + "/20240131T235959Z_disk_" + thread +
           ".tick: " + std::strerror(error) + ", the rest of this stream is dropped\n";
}

// How many "Cannot <what>" lines name this probe's file, whatever the reason.
std::size_t cannot_lines(const std::string& said, const std::string& folder,
                         const std::string& thread, const std::string& what = "write") {
    const std::string part = "[Recorder] Cannot " + what + " " + folder + "/20240131T235959Z_disk_" +
                             thread + ".tick: ";
    std::size_t n = 0;
    for (auto at = said.find(part); at != std::string::npos; at = said.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The recorder in a child process whose disk is small; it stays alive after serving, until
// released, so that the test can read a tmpfs that only its namespace sees.
class SmallDiskRecorder {
  public:
    SmallDiskRecorder(Disk disk, const TempDir& dir)
        : socket_path(dir.file("recorder.sock")),
          folder(dir.file("recordings")),
          log_(dir.file("recorder.log")) {
        child_ = std::make_unique<ChildProcess>([&] {
            ready_.close_read();
            stop_.close_write();
            release_.close_write();
            if (!make_disk_small(disk, folder)) {
                ready_.signal('n');
                return 0;
            }
            std::freopen(log_.c_str(), "w", stdout);
            const int status =
                testing::serve_recordings(socket_path, folder, ready_, stop_.read_fd());
            std::fflush(stdout);
            served_.signal();
            release_.wait();
            return status;
        });
        ready_.close_write();
        stop_.close_read();
        served_.close_write();
        release_.close_read();
    }

    // False when the disk could not be made small here.
    bool started() {
        const auto answer = ready_.wait();
        return answer && *answer == '!';
    }
    // Lets the recorder finish once every client has gone; the files as it leaves them.
    std::map<std::string, ParsedFile> finish() {
        stop_.close_write();
        served_.wait();
        return testing::parse_folder("/proc/" + std::to_string(child_->pid()) + "/root" + folder);
    }
    // The recorder's exit status, after `finish`.
    int end() {
        release_.close_write();
        return child_->wait();
    }
    std::string output() const { return read_text(log_); }
    std::string path_inside(const std::string& name) const {
        return "/proc/" + std::to_string(child_->pid()) + "/root" + folder + "/" + name;
    }

    const std::string socket_path;
    const std::string folder;

  private:
    std::string log_;
    Pipe ready_;
    Pipe stop_;
    Pipe served_;
    Pipe release_;
    std::unique_ptr<ChildProcess> child_;
};

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, RecorderKeepsServingAndEveryFileIsAnExactPrefix) {
    TempDir dir;
    SmallDiskRecorder recorder(GetParam().disk, dir);
    if (!recorder.started()) {
        GTEST_SKIP() << "cannot make a small disk here (mount refused)";
    }

    // Two clients stream all along while a third sends far more than the disk holds; a fourth
    // connects once the disk is full.
    StreamingProbe early_a(recorder.socket_path, "early_a");
    StreamingProbe early_b(recorder.socket_path, "early_b");
    auto hog = std::make_unique<StreamingProbe>(recorder.socket_path, "hog");
    ASSERT_TRUE(early_a.connected && early_b.connected && hog->connected);
    for (int round = 0; round < 100; ++round) {
        hog->cycles(1000);  // 800 KB in all, over a socket that buffers a few KB of them
        early_a.cycles(10);
        early_b.cycles(10);
    }
    const std::vector<std::int64_t> hog_ticks = hog->logged;
    hog.reset();
    StreamingProbe late(recorder.socket_path, "late");
    ASSERT_TRUE(late.connected);
    late.cycles(1000);
    const std::vector<StreamingProbe*> small = {&early_a, &early_b, &late};
    std::vector<std::vector<std::int64_t>> small_ticks;
    for (auto* probe : small) {
        small_ticks.push_back(probe->logged);
        probe->probe.reset();
    }

    auto files = recorder.finish();
    const std::string said = recorder.output();
    std::printf("The recorder said:\n%s", said.c_str());
    const int status = recorder.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::describe_status(status);

    // The large recording lost what did not fit, and nothing else; the recorder said so once.
    const int full_error = GetParam().disk == Disk::Tmpfs ? ENOSPC : EFBIG;
    EXPECT_NE(said.find(cannot_write_line(recorder.folder, "hog", full_error)), std::string::npos);
    EXPECT_EQ(cannot_lines(said, recorder.folder, "hog"), 1u);
    ASSERT_TRUE(files.count("hog"));
    const ParsedFile& full = files["hog"];
    EXPECT_GT(full.samples.size(), 0u);
    EXPECT_LT(full.samples.size(), hog_ticks.size());
    EXPECT_EQ(full.samples, testing::prefix(hog_ticks, full.samples.size()));
    std::printf("hog: %zu of %zu ticks fit\n", full.samples.size(), hog_ticks.size());

    const char* names[] = {"early_a", "early_b", "late"};
    for (std::size_t i = 0; i < small.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const ParsedFile& file = files[names[i]];
        EXPECT_EQ(file.samples, testing::prefix(small_ticks[i], file.samples.size()));
        std::printf("%s: %zu of %zu ticks fit\n", names[i], file.samples.size(),
                    small_ticks[i].size());
        // A file cut short was given up with one line; a complete one with none, nor one that
        // could not even be created, which has a line of its own.
        const bool complete = file.samples.size() == small_ticks[i].size() && file.ended();
        const bool created = cannot_lines(said, recorder.folder, names[i], "create") == 0;
        EXPECT_EQ(cannot_lines(said, recorder.folder, names[i]), complete || !created ? 0u : 1u)
            << said;
        if (GetParam().disk == Disk::FileSizeLimit) {
            // Only the large file met its limit: the others are complete and ended.
            EXPECT_EQ(file.samples.size(), small_ticks[i].size());
            EXPECT_TRUE(file.ended());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FullDisk,
                         ::testing::Values(DiskCase{"tmpfs", Disk::Tmpfs},
                                           DiskCase{"file size limit", Disk::FileSizeLimit}),
                         testing::NameFromWhat{});

// Once space comes back, a recorder that went on appending to a file whose earlier writes
// failed would leave a hole in its stream: bytes cut at arbitrary places, which the parser
// reads as wrong ticks or an unknown command. The recorder stops writing to the file at its
// first failed write instead, says so once, and the file stays an exact prefix.
TEST(FullDiskThenSpace, FileStaysAnExactPrefixWhenSpaceComesBack) {
    TempDir dir;
    SmallDiskRecorder recorder(Disk::Tmpfs, dir);
    if (!recorder.started()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Leave 16 KiB free.
    {
        std::ofstream filler(recorder.path_inside("filler"), std::ios::binary);
        const std::vector<char> zeros(256 * 1024 - 16 * 1024, 0);
        filler.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    StreamingProbe probe(recorder.socket_path, "gap");
    ASSERT_TRUE(probe.connected);
    probe.cycles(5000);  // 40 KB: the disk fills
    probe.probe->flush();
    ASSERT_TRUE(testing::eventually([&] { return probe.all_read(); }));
    std::filesystem::remove(recorder.path_inside("filler"));
    probe.cycles(5000);
    const std::vector<std::int64_t> ticks = probe.logged;
    probe.probe.reset();

    auto files = recorder.finish();
    const std::string said = recorder.output();
    recorder.end();
    const ParsedFile& file = files["gap"];
    EXPECT_LT(file.samples.size(), ticks.size()) << "the disk never filled";
    EXPECT_EQ(file.samples, testing::prefix(ticks, file.samples.size()));
    EXPECT_NE(said.find(cannot_write_line(recorder.folder, "gap", ENOSPC)), std::string::npos) << said;
    EXPECT_EQ(cannot_lines(said, recorder.folder, "gap"), 1u) << said;
}

}  // namespace
}  // namespace quorl
