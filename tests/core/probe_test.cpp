#include "core/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/file.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/recording_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::nanoseconds;
using testing::ByteBuilder;
using testing::RecordingIO;
using testing::WriteLog;

constexpr nanoseconds kStart{1'700'000'000'000'000'000};
constexpr nanoseconds kPeriod{1'000'000};
constexpr int kPriority = 80;
// Writes of init: header with preamble, period command, priority command.
constexpr std::size_t kPrologueWrites = 3;

struct ProbeFixture : ::testing::Test {
    std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
    std::unique_ptr<Probe> probe = std::make_unique<Probe>();

    void SetUp() override {
        probe->init("abc", "main", kStart, kPeriod, kPriority, std::make_unique<RecordingIO>(log));
        ASSERT_EQ(log->writes.size(), kPrologueWrites);
    }
    // Write calls issued after the prologue, as byte vectors.
    std::vector<std::vector<std::uint8_t>> writes_after_prologue() const {
        return {log->writes.begin() + kPrologueWrites, log->writes.end()};
    }
    std::size_t writes_after_init() const { return log->writes.size() - kPrologueWrites; }
};

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    ByteBuilder b;
    for (auto v : values) {
        b.u32(v);
    }
    return b.bytes();
}

// A command word with its 8-byte payload, as the probe writes it: in one piece.
std::vector<std::uint8_t> command(std::uint32_t word, std::int64_t payload) {
    return ByteBuilder().u32(word).i64(payload).bytes();
}

// The stream of a probe for "abc"/"main" that logs t0 and t0 + 1 ms and is destroyed.
std::vector<std::uint8_t> example_stream(nanoseconds t0) {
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
        Probe probe;
        probe.init("abc", "main", kStart, kPeriod, kPriority, std::move(file));
        probe.log(t0);
        probe.log(t0 + std::chrono::milliseconds{1});
    }
    const auto bytes = testing::read_bytes(path);
    EXPECT_EQ(bytes.size(), 112u);
    EXPECT_EQ(bytes, example_stream(t0));
}

TEST_F(ProbeFixture, InitWritesHeaderInOneWriteThenPeriodAndPriority) {
    const auto header = build_tick_header(TickTag{}, kStart, "abc", "main");
    EXPECT_EQ(log->writes[0], header);
    EXPECT_EQ(log->writes[1], command(word::kPeriod, kPeriod.count()));
    EXPECT_EQ(log->writes[2], ByteBuilder().u32(word::kPriority).i32(kPriority).bytes());
    EXPECT_EQ(probe->period(), kPeriod);
    EXPECT_EQ(probe->priority(), kPriority);
}

// Word and payload in one write: a probe killed between two writes would leave a command
// without its payload, and readers stop there.
TEST_F(ProbeFixture, FirstLogIsAReferenceCommandInOneWrite) {
    const nanoseconds t0{kStart + nanoseconds{42}};
    probe->log(t0);
    EXPECT_EQ(writes_after_prologue(),
              (std::vector<std::vector<std::uint8_t>>{command(word::kReference, t0.count())}));
    EXPECT_EQ(probe->reference(), t0);
}

TEST_F(ProbeFixture, SampleWordOneMillisecondLaterIsBufferedNotWritten) {
    const nanoseconds t0 = kStart;
    probe->log(t0);
    const auto before = log->writes.size();
    probe->log(t0 + std::chrono::milliseconds{1});
    EXPECT_EQ(log->writes.size(), before);
    probe->flush();
    EXPECT_EQ(log->writes.back(), words({1'000'000}));
}

TEST_F(ProbeFixture, TenWordsWriteNothingElevenWriteOne44ByteWrite) {
    probe->log(kStart);
    const auto after_reference = log->writes.size();
    for (int i = 1; i <= 10; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    EXPECT_EQ(log->writes.size(), after_reference);
    probe->log(kStart + nanoseconds{11});
    ASSERT_EQ(log->writes.size(), after_reference + 1);
    EXPECT_EQ(log->writes.back(), words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // The buffer starts over: the next ten words write nothing again.
    for (int i = 12; i <= 21; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    EXPECT_EQ(log->writes.size(), after_reference + 1);
}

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
    if (c.is_sample) {
        EXPECT_EQ(log->writes.back(), words({static_cast<std::uint32_t>(c.difference)})) << c.what;
        EXPECT_EQ(probe->reference(), kStart);
    } else {
        EXPECT_EQ(log->writes.back(), command(word::kReference, t.count())) << c.what;
        EXPECT_EQ(probe->reference(), t);
    }
}

INSTANTIATE_TEST_SUITE_P(Differences, ProbeBoundary,
                         ::testing::Values(BoundaryCase{"zero", 0, true},
                                           BoundaryCase{"0x7FFFFFFF", 0x7FFFFFFF, true},
                                           BoundaryCase{"0x80000000", 0x80000000LL, false},
                                           BoundaryCase{"clock set back by 1 ns", -1, false},
                                           BoundaryCase{"clock set back by 1 h", -3'600'000'000'000LL,
                                                        false}),
                         testing::NameFromWhat());

TEST_F(ProbeFixture, ReferenceUpdateFlushesBufferedWordsFirst) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{7});
    const auto late = kStart + nanoseconds{0x80000000LL};
    probe->log(late);
    const auto w = writes_after_prologue();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], words({7}));
    EXPECT_EQ(w[2], command(word::kReference, late.count()));
}

TEST_F(ProbeFixture, ThresholdStandsBehindBufferedWords) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{1});
    probe->log(kStart + nanoseconds{2});
    probe->set_threshold(nanoseconds{1'500'000});
    const auto w = writes_after_prologue();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], words({1, 2}));
    EXPECT_EQ(w[2], command(word::kThreshold, 1'500'000));
}

TEST_F(ProbeFixture, PeriodAndPriorityDoNotFlush) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{1});
    probe->update_period(nanoseconds{2'000'000});
    probe->update_priority(-3);
    auto w = writes_after_prologue();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], command(word::kPeriod, 2'000'000));
    EXPECT_EQ(w[2], ByteBuilder().u32(word::kPriority).i32(-3).bytes());
    probe->flush();
    EXPECT_EQ(log->writes.back(), words({1}));
    EXPECT_EQ(probe->period(), nanoseconds{2'000'000});
    EXPECT_EQ(probe->priority(), -3);
}

TEST_F(ProbeFixture, DestructionWritesBufferedWordsThenSentinelThenCloses) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{3});
    probe->log(kStart + nanoseconds{4});
    const auto before = log->writes.size();
    probe.reset();
    ASSERT_EQ(log->writes.size(), before + 2);
    EXPECT_EQ(log->writes[before], words({3, 4}));
    EXPECT_EQ(log->writes[before + 1], words({word::kEndOfStream}));
    EXPECT_TRUE(log->destroyed);
}

TEST_F(ProbeFixture, DestructionWithEmptyBufferWritesOnlyTheSentinel) {
    probe.reset();
    ASSERT_EQ(writes_after_init(), 1u);
    EXPECT_EQ(log->writes.back(), words({word::kEndOfStream}));
}

TEST(Probe, WithoutEndpointWritesNothingAndDoesNotCrash) {
    Probe probe;
    for (int i = 0; i < 100; ++i) {
        probe.log(kStart + nanoseconds{i});
    }
    probe.update_reference(kStart);
    probe.set_threshold(nanoseconds{5});
    probe.update_period(kPeriod);
    probe.update_priority(3);
    probe.flush();
    EXPECT_FALSE(probe.has_endpoint());
    EXPECT_EQ(probe.period(), kPeriod);
    // Destruction without an endpoint writes nothing either: nothing to observe but no crash.
}

TEST(Probe, InitAfterLoggingWithoutEndpointStartsWithAReference) {
    Probe probe;
    probe.log(kStart);
    probe.log(kStart + nanoseconds{1});  // buffered with no endpoint to go to
    auto log = std::make_shared<WriteLog>();
    probe.init("p", "t", kStart, kPeriod, 0, std::make_unique<RecordingIO>(log));
    probe.log(kStart + nanoseconds{2});
    ASSERT_EQ(log->writes.size(), kPrologueWrites + 1);
    EXPECT_EQ(log->writes[kPrologueWrites], command(word::kReference, kStart.count() + 2));
}

TEST_F(ProbeFixture, ReinitSendsOldWordsToOldEndpointAndStartsNewStreamCleanly) {
    probe->log(kStart);
    probe->log(kStart + nanoseconds{9});  // buffered for the first stream
    auto second = std::make_shared<WriteLog>();
    probe->init("abc", "main", kStart, kPeriod, kPriority, std::make_unique<RecordingIO>(second));

    // The first stream got its word and was closed without a sentinel.
    EXPECT_TRUE(log->destroyed);
    EXPECT_EQ(log->writes.back(), words({9}));

    // The new stream's first tick is a reference command, even close to the old reference.
    probe->log(kStart + nanoseconds{10});
    ASSERT_EQ(second->writes.size(), kPrologueWrites + 1);
    EXPECT_EQ(second->writes[0], build_tick_header(TickTag{}, kStart, "abc", "main"));
    EXPECT_EQ(second->writes[kPrologueWrites], command(word::kReference, kStart.count() + 10));
}

TEST_F(ProbeFixture, ShortWritesAreCompletedSoTheStreamStaysAligned) {
    probe->log(kStart);
    // Accept the next batch a few bytes at a time, as a congested socket may.
    log->accept_plan.assign(log->writes.size(), 1 << 20);
    log->accept_plan.insert(log->accept_plan.end(), {5, 1, 0x7FFF});
    for (int i = 1; i <= 11; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    EXPECT_EQ(log->bytes().size(), std::size_t{64 + 8 + 12 + 8 + 12 + 44});
    const auto all = log->bytes();
    const std::vector<std::uint8_t> batch(all.end() - 44, all.end());
    EXPECT_EQ(batch, words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(ProbeFixture, FailingEndpointIsIgnoredAndLoggingGoesOn) {
    probe->log(kStart);
    log->accept_plan.assign(log->writes.size(), 1 << 20);
    log->accept_plan.push_back(-1);  // the batch fails
    for (int i = 1; i <= 22; ++i) {
        probe->log(kStart + nanoseconds{i});
    }
    // The failed batch is dropped, not retried; the next batch is written whole.
    ASSERT_EQ(writes_after_init(), 1u + 2u);
    EXPECT_TRUE(log->writes[log->writes.size() - 2].empty());
    EXPECT_EQ(log->writes.back(), words({12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
}

TEST(ProbeGuard, LogsStartAndEndAroundTheBlock) {
    auto log = std::make_shared<WriteLog>();
    Probe probe;
    probe.init("p", "t", since_epoch(), kPeriod, 0, std::make_unique<RecordingIO>(log));
    const auto before = since_epoch();
    {
        ProbeGuard guard(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    const auto after = since_epoch();
    probe.flush();
    // Start tick as a reference command, end tick as a sample word with the block's length.
    ASSERT_EQ(log->writes.size(), kPrologueWrites + 2);
    ASSERT_EQ(log->writes[kPrologueWrites].size(), 12u);
    std::int64_t start_tick = 0;
    std::memcpy(&start_tick, log->writes[kPrologueWrites].data() + 4, 8);
    std::uint32_t duration = 0;
    ASSERT_EQ(log->writes[kPrologueWrites + 1].size(), 4u);
    std::memcpy(&duration, log->writes[kPrologueWrites + 1].data(), 4);
    EXPECT_GE(start_tick, before.count());
    EXPECT_GE(duration, 2'000'000u);
    EXPECT_LE(start_tick + duration, after.count());
}

TEST(Clock, StartTimeIsFixedAtLoadAndNotInTheFuture) {
    const auto first = start_time();
    EXPECT_GT(first.count(), 0);
    EXPECT_LE(first, since_epoch());
    EXPECT_EQ(start_time(), first);
}

}  // namespace
}  // namespace quorl
