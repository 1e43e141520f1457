// A probe process killed with SIGKILL in the middle of its stream, writing a tick file itself
// or streaming to a recorder: the file holds every tick the probe had written out, in order,
// and the viewer's repair and metadata saving make it a complete, annotated file again.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/byte_order.h"
#include "core/file.h"
#include "core/listener.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/socket.h"
#include "core/tick_format.h"
#include "fault_support.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "analysis/file_migration.h"
#include "analysis/metadata_footer.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ChildProcess;
using testing::ParsedFile;
using testing::Pipe;
using testing::Shared;
using testing::TempDir;
using testing::TickPlan;

struct Progress {
    std::atomic<std::int64_t> logged{0};  // log calls that returned
};

enum class Target { TickFile, Recorder };
enum class Moment { Paused, WhileLogging };

struct KillCase {
    std::string what;
    Target target;
    Moment moment;
};

// A paused probe is killed at a known tick; a busy one wherever the kill lands.
constexpr std::int64_t kPausedAt = 2'503;
constexpr std::int64_t kBusyFrom = 3'000;
// Enough ticks for the kill to land while logging, all within one reference span, so that
// the only command cut in two could be the first tick's.
constexpr std::int64_t kMostTicks = 1'500'000;

class ProbeKilled : public ::testing::TestWithParam<KillCase> {
  protected:
    // Runs in the child: a probe on `endpoint` logs the plan's ticks, publishing its progress;
    // at the moment of the case it tells the test and goes on (or waits to be killed).
    int run_probe(std::unique_ptr<AbstractIO> endpoint) {
        Probe probe;
        probe.init("victim", "loop", nanoseconds{plan_.start}, milliseconds{1}, 0,
                   std::move(endpoint));
        for (std::int64_t i = 0; i < kMostTicks; ++i) {
            probe.log(nanoseconds{plan_.at(i)});
            progress_->logged.store(i + 1);
            if (GetParam().moment == Moment::Paused && i + 1 == kPausedAt) {
                ready_.signal();
                for (;;) {
                    ::pause();
                }
            }
            if (GetParam().moment == Moment::WhileLogging && i + 1 == kBusyFrom) {
                ready_.signal();
            }
        }
        for (;;) {
            ::pause();  // never ends its stream: only the kill ends this process
        }
    }

    TempDir dir_;
    TickPlan plan_;
    Shared<Progress> progress_;
    Pipe ready_;
};

// Recorder passes until `done` holds; a bound on the passes keeps a broken recorder from
// hanging the test.
template <typename Done>
bool serve(LocalListener& listener, Recorder& recorder, Done done) {
    for (int pass = 0; pass < 20'000; ++pass) {
        while (auto socket = listener.accept(access::NonBlocking)) {
            recorder.add_client(std::move(socket));
        }
        recorder.process();
        if (done()) {
            return true;
        }
        ::usleep(500);
    }
    return false;
}

TEST_P(ProbeKilled, FileKeepsEveryTickWrittenOutAndRepairMakesItSaveable) {
    const KillCase& c = GetParam();
    std::string path;
    std::unique_ptr<ChildProcess> child;
    if (c.target == Target::TickFile) {
        path = dir_.file("victim.tick");
        child = std::make_unique<ChildProcess>([&] {
            auto file = std::make_unique<File>(path);
            if (file->open(access::Write | access::Truncate)) {
                return 3;
            }
            return run_probe(std::move(file));
        });
        ready_.close_write();
        ASSERT_TRUE(ready_.wait()) << "the probe process ended early";
        child->kill(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(child->wait()));
    } else {
        LocalListener listener(dir_.file("recorder.sock"));
        ASSERT_FALSE(listener.listen(4));
        const std::string folder = dir_.file("recordings");
        Recorder recorder(folder, nanoseconds{0}, nanoseconds{0});
        child = std::make_unique<ChildProcess>([&] {
            auto socket = std::make_unique<LocalSocket>(listener.path());
            if (socket->open(access::ReadWrite)) {
                return 3;
            }
            return run_probe(std::move(socket));
        });
        ready_.close_write();
        // The recorder serves the probe until it says it reached the moment; the probe may
        // need the recorder to read before it gets there.
        pollfd signalled{ready_.read_fd(), POLLIN, 0};
        ASSERT_TRUE(serve(listener, recorder, [&] { return ::poll(&signalled, 1, 0) > 0; }));
        ASSERT_TRUE(ready_.wait()) << "the probe process ended early";
        child->kill(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(child->wait()));
        // The kernel closes the dead probe's socket; the recorder sees the end of the stream.
        ASSERT_TRUE(serve(listener, recorder, [&] { return recorder.client_count() == 0; }));
        const auto names = [&] {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                found.push_back(entry.path().string());
            }
            return found;
        }();
        ASSERT_EQ(names.size(), 1u);
        path = names.front();
    }

    // Every tick the probe had written out is there, in order; at most the words still in
    // its buffer (less than a batch) and the log call under way when it died are missing.
    const std::int64_t logged = progress_->logged.load();
    const ParsedFile killed = testing::parse_file(path);
    ASSERT_TRUE(killed.opened);
    const auto count = static_cast<std::int64_t>(killed.samples.size());
    std::printf("killed after %lld ticks logged; the file holds %lld\n",
                static_cast<long long>(logged), static_cast<long long>(count));
    EXPECT_GE(count, logged - static_cast<std::int64_t>(Probe::kBatchBytes / sizeof(std::uint32_t)));
    EXPECT_LE(count, logged + 1);
    EXPECT_EQ(killed.samples, plan_.relative(count));
    const auto file_size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    if (c.target == Target::TickFile) {
        // No sentinel, and no torn word: the stream ends on a word boundary.
        EXPECT_EQ(killed.stop.end, StreamEnd::NoSentinel);
        EXPECT_EQ(killed.stop.position, file_size);
        EXPECT_EQ((file_size - static_cast<std::int64_t>(killed.header.offset) - 8) % 4, 0);
    } else {
        // The recorder ends the file of a client that went away.
        EXPECT_TRUE(killed.ended());
    }

    // What the viewer does on "Repair & Save": the sentinel on the word boundary, then the
    // footer behind it.
    {
        File file(path);
        ASSERT_FALSE(file.open(access::ReadWrite));
        std::int64_t sentinel = killed.stop.position;
        if (!killed.ended()) {
            const auto at = sentinel_repair_position(killed.header.offset, sentinel);
            ASSERT_TRUE(at);
            sentinel = *at;
            ASSERT_FALSE(write_sentinel(file, sentinel));
        }
        ASSERT_FALSE(
            write_metadata(file, killed.header, sentinel, CurveMetadata{"killed probe", false, 3}));
    }
    auto file = std::make_unique<File>(path);
    ASSERT_FALSE(file->open(access::Read));
    Parser saved(std::move(file));
    saved.load_header();
    ASSERT_TRUE(saved.load_samples());
    EXPECT_TRUE(saved.ended_cleanly());
    EXPECT_EQ(saved.samples(), killed.samples);
    ASSERT_GT(saved.header().footer_offset, 0);
    const CurveMetadata metadata = read_metadata(saved);
    EXPECT_EQ(metadata.display_name, "killed probe");
    EXPECT_FALSE(metadata.visible);
    EXPECT_EQ(metadata.display_weight, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProbeKilled,
    ::testing::Values(KillCase{"tick file, probe paused", Target::TickFile, Moment::Paused},
                      KillCase{"tick file, probe logging", Target::TickFile, Moment::WhileLogging},
                      KillCase{"recorder, probe paused", Target::Recorder, Moment::Paused},
                      KillCase{"recorder, probe logging", Target::Recorder, Moment::WhileLogging}),
    testing::NameFromWhat{});

// Stops the probe for good right after the write that starts with its second reference
// command: a kill then lands just behind that write.
class StopsAfterReferenceWord final : public AbstractIO {
  public:
    StopsAfterReferenceWord(std::unique_ptr<File> file, Pipe& ready)
        : AbstractIO(access::Write, access::Write), file_(std::move(file)), ready_(ready) {}
    long read(void*, long) override { return -1; }
    long write(const void* data, long size) override {
        const long written = file_->write(data, size);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        stream_.insert(stream_.end(), bytes, bytes + std::max(written, 0L));
        if (references() == 2) {
            ready_.signal();
            for (;;) {
                ::pause();
            }
        }
        return written;
    }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return file_->close(); }

  private:
    // Reference commands among the whole records written so far.
    int references() const {
        if (stream_.size() < 16) {
            return 0;
        }
        int found = 0;
        for (std::size_t at = load<std::uint64_t>(stream_.data() + 8) + 8; at < stream_.size();) {
            const Record record = decode_record(stream_.data() + at, stream_.size() - at);
            if (record.size == 0) {
                break;
            }
            found += record.kind == RecordKind::Reference ? 1 : 0;
            at += record.size;
        }
        return found;
    }

    std::unique_ptr<File> file_;
    Pipe& ready_;
    std::vector<std::uint8_t> stream_;
};

// A command word and its payload leave the probe in one write, so a kill can never separate
// them: the file ends on a whole command, and only its sentinel is missing. The endpoint
// stops the probe for good right behind the write that holds the second reference command.
TEST(ProbeKilledMidCommand, TheFileNeverEndsInsideACommand) {
    TempDir dir;
    const TickPlan plan;
    const std::string path = dir.file("victim.tick");
    constexpr std::int64_t kBefore = 100;
    Pipe ready;
    ChildProcess child([&] {
        auto file = std::make_unique<File>(path);
        if (file->open(access::Write | access::Truncate)) {
            return 3;
        }
        Probe probe;
        probe.init("victim", "loop", nanoseconds{plan.start}, milliseconds{1}, 0,
                   std::make_unique<StopsAfterReferenceWord>(std::move(file), ready));
        for (std::int64_t i = 0; i < kBefore; ++i) {
            probe.log(nanoseconds{plan.at(i)});
        }
        probe.log(nanoseconds{plan.at(kBefore) + 3'000'000'000});  // too far: a reference command
        return 4;
    });
    ready.close_write();
    ASSERT_TRUE(ready.wait());
    child.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(child.wait()));

    const ParsedFile killed = testing::parse_file(path);
    auto expected = plan.relative(kBefore);
    expected.push_back(plan.at(kBefore) + 3'000'000'000 - plan.start);
    EXPECT_EQ(killed.samples, expected);
    EXPECT_EQ(killed.stop.end, StreamEnd::NoSentinel);
    EXPECT_EQ(killed.stop.position, static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

}  // namespace
}  // namespace quorl
