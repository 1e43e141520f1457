/*
 * Feeds scripted byte streams to a Recorder and checks the tick files, log lines and client states
 * that come out. ProbeStream produces the bytes a probe would send, a ReadScript queues them, and
 * a ScriptedIO owned by the recorder serves them from that script. The test keeps a share of the
 * script, so it can add bytes, a close or an error after handing the client over. The recorder
 * reads only inside process(), so tests step it pass by pass and match the number of passes to the
 * bytes queued. The files are then compared byte for byte or read back as ticks.
 */
#include "core/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "core/parser.h"
#include "core/file.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/probe_stream.h"
#include "support/read_back.h"
#include "support/scripted_io.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ByteBuilder;
using testing::ProbeStream;
using testing::ReadScript;
using testing::ScriptedIO;
using testing::TempDir;

constexpr nanoseconds kStart{1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC
// kStart as it appears in file names, cut to whole seconds: 23:59:59.25 gives 235959. Expected
// paths are built from it, so it must change together with kStart.
constexpr const char* kStamp = "20240131T235959Z";

// Builds the content expected of a normal-mode file: the received stream plus one end word written
// by the recorder. A stream made with finish() already ends in its own sentinel, so its file holds
// two in a row; one made with take() has none, so its file holds one.
std::vector<std::uint8_t> with_sentinel(std::vector<std::uint8_t> bytes) {
    ByteBuilder b;
    b.raw(bytes).u32(word::kEndOfStream);
    return b.bytes();
}

// A probe stream for `process`/`thread` with a few cycles, complete with its sentinel.
std::vector<std::uint8_t> complete_stream(const std::string& process, const std::string& thread,
                                          int cycles = 50) {
    ProbeStream probe(process, thread, kStart);
    auto t = kStart + milliseconds{3};
    for (int i = 0; i < cycles; ++i) {
        probe.tick(t);
        // Adding i gives each cycle its own length, so a lost or swapped cycle changes the bytes.
        // For i = 2 the ticks lie 5 ms and 5.200002 ms after kStart.
        probe.tick(t + nanoseconds{200'000 + i});
        t += milliseconds{1};
    }
    return probe.finish();
}

// Gives each test an empty folder and a recorder writing into it. Both durations are passed as
// zero, which the recorder raises to its two-second minimum.
class RecorderTest : public ::testing::Test {
protected:
    // Hands the recorder a new client and returns the script behind it. The recorder owns the
    // ScriptedIO while the script is shared, so what the test queues later is seen by later
    // passes.
    std::shared_ptr<ReadScript> connect() {
        auto script = std::make_shared<ReadScript>();
        recorder_.add_client(std::make_unique<ScriptedIO>(script));
        return script;
    }
    // Runs passes until every scripted byte is consumed, plus one.
    void drain(int passes = 1) {
        // The count comes from the caller, and nothing here looks at what the script still holds.
        // Each pass does one read per client, so the caller needs a pass for each chunk and one
        // more for the close or error.
        for (int i = 0; i < passes; ++i) {
            recorder_.process();
        }
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::vector<std::string> files() const { return dir_.file_names(); }
    // Declared before recorder_, so it is built first and destroyed last: the recorder's
    // destructor may still be finishing files in this folder.
    TempDir dir_;
    Recorder recorder_{dir_.path().string(), nanoseconds{0}, nanoseconds{0}};
};

TEST(RecorderDurations, AreRaisedToTwoSeconds) {
    struct Case {
        std::int64_t requested;
        std::int64_t stored;
    };
    TempDir dir;
    // The values sit around the limit: one nanosecond below two seconds is raised, exactly two
    // seconds is kept, and 2.5 s passes through unchanged. Zero and negative requests are raised
    // as well, not rejected.
    for (const Case c : {Case{0, 2'000'000'000}, Case{-5, 2'000'000'000}, Case{1'999'999'999, 2'000'000'000},
                         Case{2'000'000'000, 2'000'000'000}, Case{2'500'000'000, 2'500'000'000}}) {
        Recorder recorder(dir.path().string(), nanoseconds{c.requested}, nanoseconds{c.requested});
        EXPECT_EQ(recorder.pre_duration().count(), c.stored) << c.requested;
        EXPECT_EQ(recorder.post_duration().count(), c.stored) << c.requested;
    }
}

TEST(RecorderFolder, IsCreatedWithParentsOrTheConstructorThrows) {
    TempDir dir;
    const auto nested = dir.path() / "a" / "b" / "c";
    Recorder recorder(nested.string(), seconds{5}, seconds{5});
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // A regular file stands where a parent folder would be needed, so "plain/sub" cannot be
    // created and the filesystem error reaches the caller of the constructor.
    testing::write_bytes(dir.file("plain"), {1});
    EXPECT_THROW(Recorder((dir.path() / "plain" / "sub").string(), seconds{5}, seconds{5}),
                 std::filesystem::filesystem_error);
}

TEST_F(RecorderTest, NormalModeCopiesTheStreamAndEndsItWithASentinel) {
    const auto stream = complete_stream("ctrl", "loop");
    // Capturing starts before connect(), so the "New client" line is part of the expected output.
    // Tests that start capturing after connect() do not expect it.
    testing::LogCapture log;
    auto peer = connect();
    peer->send(stream);
    // The close is met only after the queued bytes have been read, so it can be set before the
    // first pass.
    peer->closed = true;
    // A read takes at most 2048 bytes. A stream of 5000 bytes would get 5000 / 2048 + 2 = 4
    // passes: three reads of 2048, 2048 and 904 bytes, and one that meets the close.
    drain(static_cast<int>(stream.size() / 2048) + 2);
    EXPECT_EQ(log.take(),
              "[Recorder] New client\n"
              "[Recorder] Header parsed: ctrl_loop\n"
              "[Recorder] Client disconnected (ctrl_loop)\n");
    EXPECT_TRUE(recorder_.client_count() == 0);
    const auto path = file(std::string(kStamp) + "_ctrl_loop.tick");
    EXPECT_EQ(testing::read_bytes(path), with_sentinel(stream));
}

TEST_F(RecorderTest, HeaderArrivingByteByByteIsParsedWithItsLastByte) {
    const auto stream = complete_stream("ctrl", "loop", 3);
    // Only the size is used, so a default tag will do; the names must match the stream's, since
    // they are part of the header.
    const auto header_length = build_tick_header(TickTag{}, kStart, "ctrl", "loop").size();
    auto peer = connect();
    // Queues the header without its last byte as single-byte reads, so each pass below brings the
    // recorder exactly one byte further.
    peer->send_bytewise(std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<long>(header_length) - 1));
    // The last header byte arrives together with the period and priority commands and a tick.
    peer->send(std::vector<std::uint8_t>(stream.begin() + static_cast<long>(header_length) - 1, stream.end()));
    peer->closed = true;
    // After header_length - 1 passes one byte is still missing, and the header must not count as
    // parsed yet.
    drain(static_cast<int>(header_length) - 1);
    EXPECT_FALSE(recorder_.client(0).header_parsed);
    recorder_.process();
    ASSERT_EQ(recorder_.client_count(), 1u);
    // The whole header and nothing more: the file below holds it and the stream behind it.
    EXPECT_TRUE(recorder_.client(0).header_parsed);
    // Decided in the same pass.
    EXPECT_EQ(recorder_.client(0).state, Recorder::ClientState::recording);
    // The previous pass read the rest of the stream; this one meets the close, which writes out
    // what is pending and adds the sentinel.
    recorder_.process();
    EXPECT_EQ(testing::read_bytes(file(std::string(kStamp) + "_ctrl_loop.tick")), with_sentinel(stream));
}

// The file is created only once the mode is decided, and period and priority commands do not
// decide it. A probe that announces itself and goes leaves just two log lines.
TEST_F(RecorderTest, ProbeThatLeavesBeforeItsFirstTickLeavesNoFile) {
    ProbeStream probe("ctrl", "loop", kStart);
    auto peer = connect();
    peer->send(probe.take());
    peer->closed = true;
    testing::LogCapture log;
    drain(2);
    EXPECT_EQ(log.take(),
              "[Recorder] Header parsed: ctrl_loop\n"
              "[Recorder] Client disconnected (ctrl_loop)\n");
    EXPECT_TRUE(files().empty());
}

// A sentinel settles the mode just as a first tick does. Unlike the probe that merely disconnects,
// this one gets a file, holding its own sentinel and the recorder's.
TEST_F(RecorderTest, SentinelBeforeAnyTickStillMakesANormalFile) {
    ProbeStream probe("ctrl", "loop", kStart);
    const auto stream = probe.finish();  // header, period, priority, sentinel
    auto peer = connect();
    peer->send(stream);
    peer->closed = true;
    drain(2);
    EXPECT_EQ(testing::read_bytes(file(std::string(kStamp) + "_ctrl_loop.tick")), with_sentinel(stream));
}

TEST_F(RecorderTest, ThresholdDecidesTheMode) {
    struct Case {
        std::int64_t threshold;
        Recorder::ClientState state;
    };
    using State = Recorder::ClientState;
    // Only a positive threshold arms the black box. With 0 the probe announces no threshold at
    // all, while -1 is announced and stored as sent but still leads to normal recording.
    for (const Case c :
         {Case{0, State::recording}, Case{1, State::blackbox_armed}, Case{-1, State::recording}}) {
        // A process name per case, such as "p1" or "p-1", keeps the files of the cases apart.
        ProbeStream probe("p" + std::to_string(c.threshold), "t", kStart);
        if (c.threshold != 0) {
            probe.probe().set_threshold(nanoseconds{c.threshold});
        }
        probe.tick(kStart + milliseconds{1});
        auto peer = connect();
        peer->send(probe.take());
        recorder_.process();
        // The clients of earlier cases are still connected, so the newest one is at the last
        // position.
        const auto client = recorder_.client(recorder_.client_count() - 1);
        EXPECT_EQ(client.state, c.state) << c.threshold;
        EXPECT_EQ(client.threshold.count(), c.threshold);
    }
}

TEST_F(RecorderTest, PeriodAndPriorityBeforeTheFirstTickAreTheLastAnnounced) {
    // Starts with a period of 1 ms and priority 1. Both are replaced before the first tick, and
    // the file must show only the replacements.
    ProbeStream probe("ctrl", "loop", kStart, nanoseconds{0}, milliseconds{1}, 1);
    probe.probe().update_period(milliseconds{4});
    probe.probe().update_priority(99);
    probe.tick(kStart + milliseconds{1});
    auto peer = connect();
    peer->send(probe.finish());
    peer->closed = true;
    drain(2);
    auto parser_file = std::make_unique<File>(file(std::string(kStamp) + "_ctrl_loop.tick"));
    ASSERT_FALSE(parser_file->open(access::Read));
    const auto bytes = testing::read_bytes(file(std::string(kStamp) + "_ctrl_loop.tick"));
    const auto header_length = build_tick_header(TickTag{}, kStart, "ctrl", "loop").size();
    // What must follow the header: one period, one priority, then the first tick as a reference
    // command with its absolute time. The two end words are the stream's own and the recorder's.
    const auto expected = ByteBuilder()
                              .u32(word::kPeriod).i64(4'000'000)
                              .u32(word::kPriority).i32(99)
                              .u32(word::kReference).i64((kStart + milliseconds{1}).count())
                              .u32(word::kEndOfStream).u32(word::kEndOfStream)
                              .bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(header_length), bytes.end()), expected);
}

TEST_F(RecorderTest, PendingBytesWaitForMoreThan2048OrTheEnd) {
    ProbeStream probe("ctrl", "loop", kStart);
    probe.tick(kStart);
    auto peer = connect();
    peer->send(probe.take());
    recorder_.process();
    const auto path = file(std::string(kStamp) + "_ctrl_loop.tick");
    // The first tick creates the file and writes everything received so far, so this size is the
    // base for the sums below.
    const auto opened_size = std::filesystem::file_size(path);
    // Ticks one nanosecond apart each take a 4-byte sample word. These 400 bytes stay below the
    // limit, so three passes must leave the file size unchanged.
    for (int i = 1; i <= 100; ++i) {  // 400 bytes of sample words
        probe.tick(kStart + nanoseconds{i});
    }
    peer->send(probe.take());
    drain(3);
    EXPECT_EQ(std::filesystem::file_size(path), opened_size);
    // Another 600 ticks are 2400 bytes. The first read brings 2048 of them, making 400 + 2048 =
    // 2448 pending, which is written; the remaining 352 bytes stay in memory.
    for (int i = 101; i <= 700; ++i) {  // now more than 2048 bytes pending
        probe.tick(kStart + nanoseconds{i});
    }
    peer->send(probe.take());
    drain(3);
    // The first read that takes pending bytes past 2048 writes them all; the tail waits again.
    EXPECT_EQ(std::filesystem::file_size(path), opened_size + 400 + 2048);
    peer->closed = true;
    drain(1);
    // The close flushes the 352 waiting bytes and adds the 4-byte sentinel, so all 700 sample
    // words are in the file.
    EXPECT_EQ(std::filesystem::file_size(path), opened_size + 700 * 4 + 4);
}

// A broken connection ends the stream as a close does: the file gets the bytes received and
// its sentinel.
TEST_F(RecorderTest, ReadErrorFinishesTheFileLikeAClose) {
    ProbeStream probe("ctrl", "loop", kStart);
    for (int i = 0; i < 10; ++i) {
        probe.tick(kStart + nanoseconds{i * 1000});
    }
    const auto stream = probe.take();
    auto peer = connect();
    peer->send(stream);
    // The script reports the error after its queued bytes, so the first pass reads the whole
    // stream and the second one fails.
    peer->error = ECONNRESET;
    testing::LogCapture log;
    drain(2);
    EXPECT_EQ(log.take(),
              "[Recorder] Header parsed: ctrl_loop\n"
              "[Recorder] Read error on client (ctrl_loop)\n");
    EXPECT_TRUE(recorder_.client_count() == 0);
    EXPECT_EQ(testing::read_bytes(file(std::string(kStamp) + "_ctrl_loop.tick")), with_sentinel(stream));
}

// A probe's stream as far as it got, cut `cut_bytes` short, and the ticks of its whole records.
struct CutStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> ticks;
};

// 30 cycles of 1 ms, the last tick `last_gap` after the one before it: a sample word, or a
// reference command when the gap does not fit one. `cut_bytes` come off the end; the ticks
// of the records cut are not in `ticks`.
CutStream cut_stream(const std::string& process, std::size_t cut_bytes, nanoseconds last_gap) {
    // The stream is made with take() and so has no sentinel of its own; a sentinel found in the
    // file later must come from the recorder.
    ProbeStream probe(process, "loop", kStart);
    auto t = kStart + milliseconds{3};
    for (int i = 0; i < 30; ++i) {
        probe.tick(t);
        probe.tick(t + nanoseconds{200'000 + i});
        t += milliseconds{1};
    }
    probe.tick(t);
    // With a gap of 5 ns this tick is a 4-byte sample word. With 3 s it becomes a 12-byte
    // reference command: a 4-byte word and an 8-byte time.
    probe.tick(t + last_gap);
    CutStream result{probe.take(), probe.logged()};
    // The cut must be shorter than the last record, because just one tick is taken off the
    // expected list: at most 3 bytes from a sample word and 11 from a reference.
    if (cut_bytes > 0) {
        result.bytes.resize(result.bytes.size() - cut_bytes);
        result.ticks.pop_back();  // the last record loses its tail
    }
    return result;
}

// One way for a stream to end, used for closed connections and for a stopped recorder. A cut of 0
// leaves the last record whole, and `what` becomes the name of the test case.
struct CutCase {
    const char* what;
    std::size_t cut_bytes;
    nanoseconds last_gap;
};

// Wherever a connection ends, the file ends with the last whole record and the sentinel: a
// reader never meets half a sample word or a reference without its payload.
class ConnectionEnd : public RecorderTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ConnectionEnd, LeavesOutThePartialRecord) {
    const auto& c = GetParam();
    const auto stream = cut_stream("ctrl", c.cut_bytes, c.last_gap);
    auto peer = connect();
    peer->send(stream.bytes);
    peer->closed = true;
    drain(4);
    const auto file_read = testing::read_back(file(std::string(kStamp) + "_ctrl_loop.tick"));
    // Comparing ticks catches errors both ways: a partial record kept would add or distort a tick,
    // and a whole record dropped would remove one.
    EXPECT_EQ(file_read.ticks, stream.ticks);
    EXPECT_TRUE(file_read.ends_with_sentinel);
}

// Of a 4-byte sample word, a cut of 2 leaves half. Of a 12-byte reference command, a cut of 8
// leaves just the command word, and a cut of 3 leaves the word with 5 of its 8 payload bytes.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ConnectionEnd,
    ::testing::Values(CutCase{"between records", 0, nanoseconds{5}},
                      CutCase{"inside a sample word", 2, nanoseconds{5}},
                      CutCase{"after the word of a reference command", 8, seconds{3}},
                      CutCase{"inside the payload of a reference command", 3, seconds{3}}),
    testing::NameFromWhat());

// Stopping the recorder, by its destructor or by `close`, ends every open file as a clean
// disconnect does: normal-mode files and a capture in progress get the whole records received
// and the sentinel.
class RecorderStop : public ::testing::TestWithParam<CutCase> {};

TEST_P(RecorderStop, FinishesEveryOpenFile) {
    const auto& c = GetParam();
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "destructor");
        TempDir dir;
        const auto normal = cut_stream("ctrl", c.cut_bytes, c.last_gap);
        // The 5 ms threshold arms the black box for this stream. Its ticks span 18 ms, well inside
        // the two seconds kept before and after an overrun, so the capture file must hold them all
        // and is still open when the recorder stops.
        ProbeStream guarded("guard", "loop", kStart, milliseconds{5});
        for (int ms : {0, 1, 10, 11, 14, 15, 18}) {  // an overrun at 10 ms: capturing from 11 ms
            guarded.tick(kStart + milliseconds{ms});
        }
        auto guarded_bytes = guarded.take();
        auto guarded_ticks = guarded.logged();
        if (c.cut_bytes > 0) {
            // Capped at 2 bytes so that the cut stays inside the last record whichever form it
            // has, and exactly one tick is lost.
            guarded_bytes.resize(guarded_bytes.size() - std::min<std::size_t>(c.cut_bytes, 2));
            guarded_ticks.pop_back();
        }
        {
            // Declared before the recorder and so destroyed after it, which keeps the capture
            // active while the recorder's destructor runs.
            testing::LogCapture quiet;
            Recorder recorder(dir.path().string(), seconds{2}, seconds{2});
            // The order matters: the guarded stream is added second, which makes it client 1 in
            // the state check below.
            for (const std::vector<std::uint8_t>* bytes : std::initializer_list<const std::vector<std::uint8_t>*>{&normal.bytes, &guarded_bytes}) {
                auto script = std::make_shared<ReadScript>();
                recorder.add_client(std::make_unique<ScriptedIO>(script));
                script->send(*bytes);
            }
            // One pass reads both streams, as each is shorter than a single read. Neither script
            // is closed, so both clients are still connected when the recorder stops.
            recorder.process();
            ASSERT_EQ(recorder.client_count(), 2u);
            ASSERT_EQ(recorder.client(1).state, Recorder::ClientState::blackbox_capturing);
            if (by_close) {
                recorder.close();
                EXPECT_TRUE(recorder.client_count() == 0);
            }
        }
        // Read only after the block above has ended, so the files are complete in the destructor
        // round too.
        const auto normal_read = testing::read_back(dir.file(std::string(kStamp) + "_ctrl_loop.tick"));
        EXPECT_EQ(normal_read.ticks, normal.ticks);
        EXPECT_TRUE(normal_read.ends_with_sentinel);
        const auto capture_read = testing::read_back(dir.file(std::string(kStamp) + "_guard_loop_0s.tick"));
        EXPECT_EQ(capture_read.ticks, guarded_ticks);
        EXPECT_TRUE(capture_read.ends_with_sentinel);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, RecorderStop,
                         ::testing::Values(CutCase{"between records", 0, nanoseconds{5}},
                                           CutCase{"inside a sample word", 2, nanoseconds{5}},
                                           CutCase{"inside a reference command", 3, seconds{3}}),
                         testing::NameFromWhat());

// Streams with the same names and start second (two copies of a task, two threads of one
// process, a probe opened again) are all recorded, each to a file of its own.
TEST_F(RecorderTest, StreamsWithTheSameNameEachGetAFile) {
    const auto path = std::string(kStamp) + "_ctrl_loop";
    std::vector<ProbeStream> probes;
    // With room for three, emplace_back does not reallocate and so does not move a ProbeStream
    // whose stream has already begun.
    probes.reserve(3);
    for (int i = 0; i < 3; ++i) {
        probes.emplace_back("ctrl", "loop", kStart);
        for (int n = 0; n < 20; ++n) {
            // The offset of i nanoseconds makes the three streams differ, so a stream written to
            // another one's file shows up as wrong ticks.
            probes.back().tick(kStart + milliseconds{n} + nanoseconds{i});
        }
    }
    testing::LogCapture log;
    // Two live at once; the third comes after the first has gone.
    auto a = connect();
    auto b = connect();
    a->send(probes[0].take());
    b->send(probes[1].take());
    drain(2);
    a->closed = true;
    drain(2);
    // The first file is finished by now, but its name stays taken: the third stream must get "_3"
    // and not overwrite a completed recording.
    auto c = connect();
    c->send(probes[2].take());
    b->closed = true;
    c->closed = true;
    drain(3);
    const auto output = log.take();
    const std::vector<std::string> names = {path + ".tick", path + "_2.tick", path + "_3.tick"};
    EXPECT_EQ(files(), names);
    for (int i = 0; i < 3; ++i) {
        const auto read = testing::read_back(file(names[i]));
        EXPECT_EQ(read.ticks, probes[i].logged()) << names[i];
        EXPECT_TRUE(read.ends_with_sentinel) << names[i];
        // The first stream got the plain name, so only the later two are announced with the path
        // they wanted and the path they got.
        if (i > 0) {
            EXPECT_NE(output.find("[Recorder] " + file(path + ".tick") + " already exists, recording to " +
                                  file(names[i]) + " instead\n"),
                      std::string::npos)
                << output;
        }
    }
}

TEST_F(RecorderTest, PeerNamesNeverLeaveTheFolder) {
    struct Case {
        const char* what;
        std::string process;
        std::string thread;
        std::string file;
    };
    // In the file name a slash or NUL byte in a peer's name becomes an underscore, and each name
    // is cut to 96 bytes. Dots stay: "../x" turns into ".._x", which after the stamp and an
    // underscore is an ordinary part of one file name. The NUL case passes its length explicitly,
    // as the string would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"parent path", "../x", "loop", "_.._x_loop.tick"},
        {"absolute", "/etc/passwd", "t", "__etc_passwd_t.tick"},
        {"dot names", ".", "..", "_._...tick"},
        {"nul byte", std::string("a\0b", 3), "t", "_a_b_t.tick"},
        {"long names", std::string(300, 'p'), std::string(300, 't'),
         "_" + std::string(96, 'p') + "_" + std::string(96, 't') + ".tick"},
    };
    for (const auto& c : cases) {
        auto stream = complete_stream(c.process, c.thread, 2);
        auto peer = connect();
        peer->send(stream);
        peer->closed = true;
        drain(2);
        const auto path = file(kStamp + c.file);
        ASSERT_TRUE(std::filesystem::exists(path)) << c.what;
        // The header inside keeps the names as sent.
        auto reader = std::make_unique<File>(path);
        ASSERT_FALSE(reader->open(access::Read));
        Parser parser(std::move(reader));
        parser.load_header();
        EXPECT_EQ(parser.header().process, c.process) << c.what;
        EXPECT_EQ(parser.header().thread, c.thread) << c.what;
    }
    // Walks subfolders as well, so a file written below a folder made from a peer's name would
    // fail the check.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().parent_path(), dir_.path()) << entry.path();
    }
}

// Hostile or broken peers, each next to a well-behaved probe whose recording must stay intact.
struct HostileCase {
    const char* what;
    std::function<void(ReadScript&)> behave;
    // When true, the log must contain a "Dropping client" line. When false, nothing is asked of
    // the log, so such a line may or may not appear.
    bool dropped_with_message;
};

class RecorderHostile : public RecorderTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(RecorderHostile, NeitherCrashesNorDisturbsAnotherClient) {
    const auto good = complete_stream("good", "loop", 400);
    testing::LogCapture log;
    auto bad = connect();
    auto peer = connect();
    GetParam().behave(*bad);
    // The good probe trickles in 100-byte pieces interleaved with the hostile peer's passes.
    for (std::size_t at = 0; at < good.size(); at += 100) {
        peer->send(std::vector<std::uint8_t>(good.begin() + static_cast<long>(at),
                                             good.begin() + static_cast<long>(std::min(at + 100, good.size()))));
        recorder_.process();
    }
    peer->closed = true;
    // More than enough for the longest script: 100,000 random bytes at 2048 per read take 49
    // passes.
    drain(400);
    const auto output = log.take();
    EXPECT_EQ(testing::read_bytes(file(std::string(kStamp) + "_good_loop.tick")), with_sentinel(good));
    if (GetParam().dropped_with_message) {
        EXPECT_NE(output.find("[Recorder] Dropping client"), std::string::npos) << output;
    }
    for (std::size_t position = 0; position < recorder_.client_count(); ++position) {
        // Limits what a client that is still connected can make the recorder hold in memory, even
        // one that sent a huge or endless header.
        EXPECT_LE(recorder_.client(position).buffered_bytes, Recorder::kLargestHeaderOffset + 8);
    }
}

// Builds a header with freely chosen offset and name lengths, which need not agree with each
// other. The fixed fields take 44 bytes with both length fields; the process name is written as
// zeros, the thread name is left to the padding. `total` pads the result but never shortens it.
std::vector<std::uint8_t> header_with(std::uint64_t offset, std::uint16_t process_length,
                                      std::uint16_t thread_length, std::size_t total) {
    ByteBuilder b;
    b.u16(2).u16(0).u32(0).u64(offset).zeros(16).i64(kStart.count()).u16(process_length);
    b.zeros(process_length).u16(thread_length);
    auto bytes = b.bytes();
    bytes.resize(std::max(bytes.size(), total), 0);
    return bytes;
}

// A fixed seed gives the same bytes on every run, since the generator's sequence is laid down by
// the C++ standard.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// The malformed headers break one rule at a time. An offset of 8 is below the 44 bytes of fixed
// fields; a 200-byte process name cannot end before offset 56; and names of 2 and 30 bytes need 44
// + 32 = 76 bytes where the offset allows 64.
INSTANTIATE_TEST_SUITE_P(
    Peers, RecorderHostile,
    ::testing::Values(
        HostileCase{"offset larger than any header", [](ReadScript& s) { s.send(header_with(1ULL << 40, 0, 0, 64)); }, true},
        HostileCase{"offset too small for the fixed fields", [](ReadScript& s) { s.send(header_with(8, 0, 0, 64)); }, true},
        HostileCase{"process name beyond offset", [](ReadScript& s) { s.send(header_with(56, 200, 0, 300)); }, true},
        HostileCase{"thread name beyond offset", [](ReadScript& s) { s.send(header_with(64, 2, 30, 300)); }, true},
        HostileCase{"name length beyond received bytes",
                    [](ReadScript& s) {
                        // Both names fit the offset, as 44 + 2 * 65535 = 131114 is below 131128,
                        // so this header is merely unfinished. The process name alone makes it
                        // 65579 bytes long, so the total of 100 adds no padding.
                        s.send(header_with(131128, 65535, 65535, 100));
                    },
                    false},
        HostileCase{"random bytes", [](ReadScript& s) { s.send(random_bytes(100'000, 1)); }, false},
        HostileCase{"random bytes after a valid header",
                    [](ReadScript& s) {
                        ProbeStream p("bad", "loop", kStart);
                        s.send(p.take());
                        s.send(random_bytes(100'000, 2));
                    },
                    false},
        HostileCase{"random bytes in blackbox mode",
                    [](ReadScript& s) {
                        ProbeStream p("bad", "loop", kStart, nanoseconds{1});
                        // The tick settles the mode, so the random bytes that follow meet a client
                        // whose black box is already armed.
                        p.tick(kStart);
                        s.send(p.take());
                        s.send(random_bytes(100'000, 3));
                    },
                    false},
        HostileCase{"one byte per pass", [](ReadScript& s) { s.send_bytewise(complete_stream("slow", "loop", 5)); }, false},
        HostileCase{"disconnect mid header",
                    [](ReadScript& s) {
                        auto b = complete_stream("cut", "loop", 5);
                        // Thirty bytes end inside the fixed fields, before either name length has
                        // arrived.
                        s.send(std::vector<std::uint8_t>(b.begin(), b.begin() + 30));
                        s.closed = true;
                    },
                    false},
        HostileCase{"disconnect mid command",
                    [](ReadScript& s) {
                        auto b = complete_stream("cut", "loop", 5);
                        s.send(std::vector<std::uint8_t>(b.begin(), b.begin() + 64 + 8 + 2));
                        s.closed = true;
                    },
                    false},
        HostileCase{"disconnect mid payload in blackbox",
                    [](ReadScript& s) {
                        ProbeStream p("cut", "loop", kStart, nanoseconds{1});
                        p.tick(kStart);
                        auto b = p.take();
                        // The first tick is a 12-byte reference command, so the cut leaves its
                        // word and 5 of the 8 payload bytes.
                        b.resize(b.size() - 3);
                        s.send(b);
                        s.closed = true;
                    },
                    false},
        HostileCase{"never sends anything", [](ReadScript&) {}, false}),
    testing::NameFromWhat());

}  // namespace
}  // namespace quorl
