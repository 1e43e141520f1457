/*
 * Checks the stream a probe writes, mostly byte for byte, on endpoints that take everything, take
 * a few bytes at a time or fail. A probe is given its endpoint by init, which writes a prologue at
 * once; ticks and commands then gather in a buffer until a batch is due, flush is called or the
 * probe is destroyed. Tests therefore flush or destroy the probe before they compare bytes, and
 * most measure the prologue first so they can look past it. The endpoint belongs to the probe,
 * while the log it records into is shared with the test.
 */
#include "core/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/file.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/read_back.h"
#include "support/recording_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::nanoseconds;
using testing::ByteBuilder;
using testing::RecordingIO;
using testing::WriteLog;

// A fixed time instead of the clock makes the expected bytes the same on every run. Only the tests
// of the guard and of the clock functions read the real time.
constexpr nanoseconds kStart{1'700'000'000'000'000'000};
constexpr nanoseconds kPeriod{1'000'000};
constexpr int kPriority = 80;

// Starts each test with a probe whose prologue is already written. The log is held by shared
// pointer so that it can still be read after the probe has destroyed its endpoint, and the probe
// by unique pointer so that a test can end it halfway through.
struct ProbeFixture : ::testing::Test {
    std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
    std::unique_ptr<Probe> probe = std::make_unique<Probe>();
    std::size_t prologue = 0;  // bytes written by init

    void SetUp() override {
        probe->init("abc", "main", kStart, kPeriod, kPriority, std::make_unique<RecordingIO>(log));
        // This relies on init writing its prologue before it returns. If init left it in the
        // buffer, the prologue would be counted as 0 bytes and would turn up in `written()`.
        prologue = log->bytes().size();
    }
    // Everything written after init.
    std::vector<std::uint8_t> written() const {
        const auto all = log->bytes();
        return {all.begin() + static_cast<long>(prologue), all.end()};
    }
};

// Sample words as they stand in the stream: each is four bytes and holds the tick's distance in ns
// from the last reference.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    ByteBuilder b;
    for (auto v : values) {
        b.u32(v);
    }
    return b.bytes();
}

// A command word with its 8-byte payload.
std::vector<std::uint8_t> command(std::uint32_t word, std::int64_t payload) {
    return ByteBuilder().u32(word).i64(payload).bytes();
}

// The stream of a probe for "abc"/"main" that logs t0 and t0 + 1 ms and is destroyed.
std::vector<std::uint8_t> example_stream(nanoseconds t0) {
    // The bytes are spelled out instead of taken from `build_tick_header` and the `word::`
    // constants, so that a change to either shows up here. The header takes 72 bytes, the period
    // command 12, the priority command 8, the reference 12, the one sample 4 and the end of the
    // stream 4: 112 in all. The sample 40 42 0F 00 is 1 000 000, low byte first.
    return ByteBuilder()
        .raw({0x02, 0x00, 0x00, 0x00})
        .zeros(4)
        .raw({0x40, 0, 0, 0, 0, 0, 0, 0})
        .zeros(16)
        .i64(kStart.count())
        .raw({0x03, 0x00})
        .text("abc")
        .raw({0x04, 0x00})
        .text("main")
        .zeros(8 + 5)
        .raw({0x01, 0, 0, 0, 0, 0, 0, 0})
        .raw({0x01, 0x00, 0x00, 0x80})
        .i64(kPeriod.count())
        .raw({0x02, 0x00, 0x00, 0x80})
        .i32(kPriority)
        .raw({0x04, 0x00, 0x00, 0x80})
        .i64(t0.count())
        .raw({0x40, 0x42, 0x0F, 0x00})
        .raw({0x10, 0x00, 0x00, 0x80})
        .bytes();
}

TEST(ProbeStream, ExampleStreamIsByteExactInATickFile) {
    testing::TempDir dir;
    const auto path = dir.file("example.tick");
    const nanoseconds t0 = kStart + nanoseconds{5'000};
    {
        auto file = std::make_unique<File>(path);
        ASSERT_FALSE(file->open(access::Write | access::Truncate));
        // The probe lives in an inner block because its destructor writes the last words and the
        // sentinel; read any earlier, the file would be incomplete.
        Probe probe;
        probe.init("abc", "main", kStart, kPeriod, kPriority, std::move(file));
        probe.log(t0);
        probe.log(t0 + std::chrono::milliseconds{1});
    }
    const auto bytes = testing::read_bytes(path);
    EXPECT_EQ(bytes.size(), 112u);
    EXPECT_EQ(bytes, example_stream(t0));
}

// The recorder learns of a stream, and of its mode, before the first tick.
TEST(ProbeInit, WritesHeaderPeriodPriorityAndAThresholdSetBeforeInOneWrite) {
    struct Case {
        const char* what;
        bool threshold_before_init;
    };
    for (const Case c : {Case{"no threshold", false}, Case{"threshold set before init", true}}) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<WriteLog>();
        Probe probe;
        if (c.threshold_before_init) {
            // With no endpoint yet, the threshold has to be remembered by the probe, and init then
            // writes it after the priority.
            probe.set_threshold(nanoseconds{2'000'000});
        }
        probe.init("abc", "main", kStart, kPeriod, kPriority, std::make_unique<RecordingIO>(log));
        ByteBuilder expected;
        expected.raw(build_tick_header(TickTag{}, kStart, "abc", "main"))
            .u32(word::kPeriod).i64(kPeriod.count())
            .u32(word::kPriority).i32(kPriority);
        if (c.threshold_before_init) {
            expected.u32(word::kThreshold).i64(2'000'000);
        }
        // An assertion that stops the test, since the next line indexes the first write.
        ASSERT_EQ(log->writes.size(), 1u);
        EXPECT_EQ(log->writes[0], expected.bytes());
        EXPECT_TRUE(probe.recording());
    }
}

// Ticks go out in few, large writes: at the latest every batch size, or once a tick comes more
// than the batch age after the last write. Whatever the batches, the bytes are the stream.
TEST(ProbeBatches, AreBoundedBySizeAndAgeAndCarryTheWholeStream) {
    struct Case {
        const char* what;
        // The spacing exists in the tick values alone; nothing sleeps. Batch age must thus follow
        // from the times passed to `log`, which lets two seconds of a slow task run in an instant.
        nanoseconds spacing;  // between ticks
        std::size_t ticks;
        // Both bounds leave out init's write and whatever the destructor sends, because the count
        // is taken while the probe is still alive. They leave some slack for where the first and
        // the last batch fall.
        std::size_t most_writes;
        std::size_t least_writes;
    };
    const std::vector<Case> cases = {
        // Ten batches of sample words, logged well within the batch age.
        {"a tight loop writes per batch size", nanoseconds{100}, 10 * Probe::kBatchBytes / 4, 11, 9},
        // 10 ms hold 20 ticks at 1 kHz: about 100 writes a second.
        {"a 1 kHz task writes per 10 ms", nanoseconds{500'000}, 2'000, 102, 94},
        {"a slow task writes every tick", std::chrono::milliseconds{20}, 100, 101, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<WriteLog>();
        std::vector<std::int64_t> logged;
        {
            Probe probe;
            probe.init("p", "t", kStart, kPeriod, 0, std::make_unique<RecordingIO>(log));
            for (std::size_t i = 0; i < c.ticks; ++i) {
                const auto t = kStart + c.spacing * static_cast<std::int64_t>(i);
                probe.log(t);
                logged.push_back((t - kStart).count());
            }
            const std::size_t writes = log->writes.size() - 1;  // after init's
            EXPECT_LE(writes, c.most_writes);
            EXPECT_GE(writes, c.least_writes);
            for (std::size_t w = 1; w < log->writes.size(); ++w) {
                // The allowance of 12 bytes is the size of one reference command, the longest
                // entry a tick can add: a 4-byte word and an 8-byte time.
                EXPECT_LE(log->writes[w].size(), Probe::kBatchBytes + 12) << "write " << w;
            }
        }
        testing::TempDir dir;
        testing::write_bytes(dir.file("s.tick"), log->bytes());
        const auto read = testing::read_back(dir.file("s.tick"));
        EXPECT_EQ(read.ticks, logged);
        EXPECT_TRUE(read.ends_with_sentinel);
    }
}

TEST_F(ProbeFixture, FirstLogIsAReferenceCommand) {
    const nanoseconds t0{kStart + nanoseconds{42}};
    probe->log(t0);
    probe->flush();
    EXPECT_EQ(written(), command(word::kReference, t0.count()));
    EXPECT_EQ(probe->reference(), t0);
}

// A second tick at a signed distance in ns from a first one at `kStart`, and whether that distance
// fits a sample word. Command words have their top bit set, so a sample has 31 bits, and a
// negative distance cannot be a sample at all.
struct BoundaryCase {
    const char* what;
    std::int64_t difference;
    bool is_sample;
};

class ProbeBoundary : public ProbeFixture, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(ProbeBoundary, LargestSampleIs0x7FFFFFFF) {
    const auto& c = GetParam();
    probe->log(kStart);
    const auto t = kStart + nanoseconds{c.difference};
    probe->log(t);
    probe->flush();
    const auto expected_tail = c.is_sample ? words({static_cast<std::uint32_t>(c.difference)})
                                           : command(word::kReference, t.count());
    const auto bytes = written();
    ASSERT_GE(bytes.size(), expected_tail.size());
    // Only the end is compared, as the first tick's own 12-byte reference command stands before
    // it. For 0x7FFFFFFF that leaves the last 4 bytes of 16, for 0x80000000 the last 12 of 24.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<long>(expected_tail.size()), bytes.end()),
              expected_tail)
        << c.what;
    // A sample leaves the reference where it was; a reference command moves it to the new tick,
    // and later samples count from there.
    EXPECT_EQ(probe->reference(), c.is_sample ? kStart : t);
}

INSTANTIATE_TEST_SUITE_P(Differences, ProbeBoundary,
                         ::testing::Values(BoundaryCase{"zero", 0, true},
                                           BoundaryCase{"0x7FFFFFFF", 0x7FFFFFFF, true},
                                           BoundaryCase{"0x80000000", 0x80000000LL, false},
                                           BoundaryCase{"clock set back by 1 ns", -1, false},
                                           BoundaryCase{"clock set back by 1 h", -3'600'000'000'000LL,
                                                        false}),
                         testing::NameFromWhat());

// Commands stand in the stream where they were issued, between the ticks around them.
TEST_F(ProbeFixture, CommandsKeepTheirPlaceAmongTheTicks) {
    // The samples come out as 1, 2 and 3, all counted from `kStart`: commands between ticks do not
    // move the reference. The priority is built by hand below because its payload has 4 bytes, not
    // the 8 that `command` writes.
    probe->log(kStart);
    probe->log(kStart + nanoseconds{1});
    probe->set_threshold(nanoseconds{1'500'000});
    probe->log(kStart + nanoseconds{2});
    probe->update_period(nanoseconds{2'000'000});
    probe->update_priority(-3);
    probe->log(kStart + nanoseconds{3});
    probe->flush();
    EXPECT_EQ(written(), ByteBuilder()
                             .raw(command(word::kReference, kStart.count()))
                             .u32(1)
                             .raw(command(word::kThreshold, 1'500'000))
                             .u32(2)
                             .raw(command(word::kPeriod, 2'000'000))
                             .u32(word::kPriority).i32(-3)
                             .u32(3)
                             .bytes());
    EXPECT_EQ(probe->period(), nanoseconds{2'000'000});
    EXPECT_EQ(probe->priority(), -3);
    EXPECT_EQ(probe->threshold(), nanoseconds{1'500'000});
}

TEST_F(ProbeFixture, DestructionWritesBufferedWordsThenSentinelThenCloses) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{3});
    probe->log(kStart + nanoseconds{4});
    // Destroying the probe without a flush shows that the destructor itself sends what is
    // buffered. The samples are 3 and 4, not 3 and 1, since each counts from the reference and not
    // from the tick before.
    probe.reset();
    EXPECT_EQ(written(), ByteBuilder()
                             .raw(command(word::kReference, kStart.count()))
                             .u32(3)
                             .u32(4)
                             .u32(word::kEndOfStream)
                             .bytes());
    EXPECT_TRUE(log->destroyed);
}

TEST(Probe, WithoutEndpointWritesNothingAndDoesNotCrash) {
    Probe probe;
    for (int i = 0; i < 100; ++i) {
        probe.log(kStart + nanoseconds{i});
    }
    probe.update_reference(kStart);
    probe.update_period(kPeriod);
    probe.update_priority(3);
    probe.flush();
    probe.close();
    EXPECT_FALSE(probe.has_endpoint());
    EXPECT_FALSE(probe.recording());
    // Settings are kept even when there is no stream to write them to.
    EXPECT_EQ(probe.period(), kPeriod);
}

// A reference left over from before init would turn the tick at 2 ns into a sample of 2, which a
// reader of the new stream could not place in time. The two earlier ticks are not in the new
// stream's count either.
TEST(Probe, InitAfterLoggingWithoutEndpointStartsWithAReference) {
    Probe probe;
    probe.log(kStart);
    probe.log(kStart + nanoseconds{1});  // nowhere to go
    auto log = std::make_shared<WriteLog>();
    probe.init("p", "t", kStart, kPeriod, 0, std::make_unique<RecordingIO>(log));
    const auto prologue = log->bytes().size();
    probe.log(kStart + nanoseconds{2});
    probe.flush();
    const auto all = log->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + static_cast<long>(prologue), all.end()),
              command(word::kReference, kStart.count() + 2));
    EXPECT_EQ(probe.logged_ticks(), 1u);
}

TEST_F(ProbeFixture, ReinitSendsOldWordsToOldEndpointAndStartsNewStreamCleanly) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{9});  // buffered for the first stream
    auto second = std::make_shared<WriteLog>();
    probe->init("abc", "main", kStart, kPeriod, kPriority, std::make_unique<RecordingIO>(second));

    // The first stream got its word and was closed without a sentinel.
    EXPECT_TRUE(log->destroyed);
    // The word 9 was still in the buffer when init was called again, so it must be sent before the
    // old endpoint is let go. No sentinel follows it, unlike when the probe is destroyed.
    EXPECT_EQ(written(), ByteBuilder().raw(command(word::kReference, kStart.count())).u32(9).bytes());

    // The new stream's first tick is a reference command, even close to the old reference.
    probe->log(kStart + nanoseconds{10});
    probe->flush();
    const auto header = build_tick_header(TickTag{}, kStart, "abc", "main");
    const auto bytes = second->bytes();
    ASSERT_GE(bytes.size(), header.size() + 12);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(header.size())), header);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 12, bytes.end()), command(word::kReference, kStart.count() + 10));
}

TEST_F(ProbeFixture, ShortWritesAreCompletedSoTheStreamStaysAligned) {
    probe->log(kStart);
    // Accept the rest a few bytes at a time, as a congested socket may.
    log->accept_plan.assign(log->writes.size(), 1 << 20);
    // Entries for the writes already made come first, so these three apply to the next ones. The
    // eleven samples make 44 bytes, which leave as 5, 1 and 38; both cuts fall inside the second
    // word, so resuming at a wrong offset would garble everything after it.
    log->accept_plan.insert(log->accept_plan.end(), {5, 1, 0x7FFF});
    for (int i = 1; i <= 11; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    probe->flush();
    EXPECT_EQ(written(), ByteBuilder()
                             .raw(command(word::kReference, kStart.count()))
                             .raw(words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}))
                             .bytes());
}

// A failed endpoint never reaches the task: logging goes on, nothing more is written, and the
// probe says so and counts what it drops.
TEST_F(ProbeFixture, FailingEndpointTurnsRecordingOffAndCountsWhatIsDropped) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{1});
    log->accept_plan.assign(log->writes.size(), 1 << 20);
    log->accept_plan.push_back(-1);  // the next write fails
    probe->flush();
    EXPECT_FALSE(probe->recording());
    EXPECT_EQ(probe->dropped_ticks(), 1u);  // the first tick went out at once, the second not
    const auto writes = log->writes.size();
    for (int i = 2; i < 5000; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    probe->flush();
    // After the failure the endpoint is not even tried again, however many ticks follow.
    EXPECT_EQ(log->writes.size(), writes);
    // One tick was lost in the failed write and 4 998 came after it; with the first, which did
    // arrive, that makes the 5 000 logged. Logged ticks thus include the dropped ones.
    EXPECT_EQ(probe->dropped_ticks(), 4999u);
    EXPECT_EQ(probe->logged_ticks(), 5000u);
}

TEST(ProbeGuard, LogsStartAndEndAroundTheBlock) {
    auto log = std::make_shared<WriteLog>();
    Probe probe;
    probe.init("p", "t", since_epoch(), kPeriod, 0, std::make_unique<RecordingIO>(log));
    const auto prologue = log->bytes().size();
    const auto before = since_epoch();
    {
        // The guard logs the start when it is constructed and the end when it leaves the block, so
        // the sleep lies between the two ticks.
        ProbeGuard guard(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    const auto after = since_epoch();
    probe.flush();
    // Start tick as a reference command, end tick as a sample word with the block's length.
    const auto bytes = log->bytes();
    // A 12-byte reference command and a 4-byte sample. The start time therefore lies 4 bytes in,
    // behind the command word, and the duration 12 bytes in.
    ASSERT_EQ(bytes.size(), prologue + 16);
    std::int64_t start_tick = 0;
    std::memcpy(&start_tick, bytes.data() + prologue + 4, 8);
    std::uint32_t duration = 0;
    std::memcpy(&duration, bytes.data() + prologue + 12, 4);
    EXPECT_GE(start_tick, before.count());
    EXPECT_GE(duration, 2'000'000u);
    // Start plus duration gives the end tick, which must not lie after the time read once the
    // block was left.
    EXPECT_LE(start_tick + duration, after.count());
}

TEST(Clock, StartTimeIsFixedAtLoadAndNotInTheFuture) {
    const auto first = start_time();
    EXPECT_GT(first.count(), 0);
    EXPECT_LE(first, since_epoch());
    // A second call returns the same value although the clock has moved on.
    EXPECT_EQ(start_time(), first);
}

}  // namespace
}  // namespace quorl
