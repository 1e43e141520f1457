/*
 * Checks how tick files with a major below 2 are turned into version 2.0, and how a stream that
 * lacks its end-of-stream sentinel is repaired. OldFile assembles the input byte by byte,
 * migrate_v1 converts it in memory or migrate_file on disk, and expected_v2 spells out the wanted
 * bytes without the production header builder. The repair tests go from parsing to stream_ending,
 * then write_sentinel, then write_metadata; that order matters because writing the sentinel cuts
 * off whatever lies behind it. Calls that return an error code succeed when the result tests
 * false, hence the many EXPECT_FALSE checks.
 */
#include "analysis/file_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/metadata_footer.h"
#include "core/log.h"
#include "core/parser.h"
#include "core/tick_format.h"
#include "support/byte_builder.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "viewer/file_state.h"

namespace quorl {
namespace {

using testing::ByteBuilder;
using testing::NameFromWhat;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Absolute times in nanoseconds. The header stores kStart and the reference words store kT0 and
// kT1, while the parser reports ticks relative to kStart, so kT0 comes out as 250'000'000.
constexpr std::int64_t kStart = 1'706'745'599'000'000'000;
constexpr std::int64_t kT0 = kStart + 250'000'000;
constexpr std::int64_t kT1 = kStart + 9'000'000'000;  // a second reference, 8.75 s later
constexpr std::uint16_t kOldMinor = 9;                // never read: the new file says 0
constexpr std::uint32_t kOldReserved = 0xDEADBEEF;    // never read: the new file says 0

// The bytes count up from 0xA0, so a tag copied from a shifted position or in another byte order
// compares unequal.
TickTag test_tag() {
    TickTag tag{};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return tag;
}

Bytes tag_bytes() {
    const TickTag tag = test_tag();
    return Bytes(tag.begin(), tag.end());
}

// Next multiple of 8, with multiples left as they are: 46 gives 48, 56 stays 56. The sum must not
// overflow, which the small header sizes here never approach.
std::uint64_t round_up_8(std::uint64_t n) {
    return (n + 7) / 8 * 8;
}

// An older-format file: header without footer offset, padded to `offset` with junk, a preamble
// the conversion must not carry over, then `words` as they are.
struct OldFile {
    std::uint16_t major = 1;
    std::string process = "p";
    std::string thread = "t";
    std::uint64_t extra_padding = 0;  // junk between the header and the preamble
    // Placed directly behind the preamble. No sentinel is added, so a test that wants a stream
    // ended by its writer must append one here.
    Bytes words;

    // The fixed fields take 44 bytes: 2 + 2 + 4 for the versions and reserved field, 8 for the
    // offset, 16 for the tag, 8 for the start and 2 for each name length. With "p" and "t" that is
    // 46, rounded up to 48.
    std::uint64_t offset() const {
        return round_up_8(44 + process.size() + thread.size()) + extra_padding;
    }
    Bytes bytes() const {
        ByteBuilder b;
        b.u16(major).u16(kOldMinor).u32(kOldReserved).u64(offset()).raw(tag_bytes()).i64(kStart);
        b.u16(static_cast<std::uint16_t>(process.size())).text(process);
        b.u16(static_cast<std::uint16_t>(thread.size())).text(thread);
        Bytes all = b.bytes();
        // The junk is nonzero so that old padding copied into the new file would differ from the
        // zeros expected there. The offset is at least the header's length, so this resize never
        // cuts a field.
        all.resize(offset(), 0xEE);
        // The value 7 and the 0xAA filler differ from the new preamble, which holds 1 and zeros; a
        // preamble carried over would show up in the comparison.
        const Bytes preamble =
            ByteBuilder().u16(7).raw({0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}).bytes();
        all.insert(all.end(), preamble.begin(), preamble.end());
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }
};

// The version-2.0 file the conversion must produce, written out field by field.
Bytes expected_v2(const std::string& process, const std::string& thread, std::uint64_t offset,
                  const Bytes& words) {
    // The fixed part is 52 bytes, 8 more than in the old header because of the footer offset, so
    // the words can start at another position than in the old file.
    ByteBuilder b;
    b.u16(2).u16(0).u32(0).u64(offset).raw(tag_bytes()).i64(kStart);
    b.u16(static_cast<std::uint16_t>(process.size())).text(process);
    b.u16(static_cast<std::uint16_t>(thread.size())).text(thread);
    b.u64(0);  // footer offset
    // The caller's offset must be at least 52 plus both name lengths, otherwise this unsigned
    // difference wraps. For "abc" and "main" it is 64 - 59 = 5 bytes of padding.
    b.zeros(offset - (52 + process.size() + thread.size()));
    b.u16(1).zeros(6);
    b.raw(words);
    b.u32(word::kEndOfStream);
    return b.bytes();
}

// Period, priority, a reference at kT0, samples, a second reference at kT1 and a sample: every
// kind of word the old writers produced. No sentinel: the writer died.
Bytes old_words() {
    // 60 bytes in all: 12 for the period, 8 for the priority, 12 for the first reference, 12 for
    // three samples, 12 for the second reference and 4 for the last sample. Tests below rely on
    // that size, for example through kOldFileSize.
    return ByteBuilder()
        .u32(word::kPeriod)
        .i64(1'000'000)
        .u32(word::kPriority)
        .i32(80)
        .u32(word::kReference)
        .i64(kT0)
        .u32(1000)
        .u32(2000)
        .u32(word::kMaxSample)
        .u32(word::kReference)
        .i64(kT1)
        .u32(40)
        .bytes();
}

// A reference is a tick itself, and a sample counts from the latest reference, not from the sample
// before it: 1000 and 2000 become kT0 + 1000 and kT0 + 2000. The period and priority add no tick,
// so 60 bytes of words give six ticks.
std::vector<std::int64_t> old_ticks() {
    return {kT0 - kStart, kT0 + 1000 - kStart, kT0 + 2000 - kStart, kT0 + word::kMaxSample - kStart,
            kT1 - kStart, kT1 + 40 - kStart};
}

// The length must not exceed the size, since the end iterator is formed without a check.
Bytes cut(const Bytes& bytes, std::size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void; a
// failed open is recorded and the conversion still runs.
Bytes migrate_bytes(const std::string& path) {
    File file(path);
    EXPECT_FALSE(file.open(access::Read));
    return migrate_v1(file);
}

// The parser takes ownership of the file, so the result can be used after this function returns.
// The header has to be loaded before the samples because its offset tells where the words begin.
std::unique_ptr<Parser> parse(const std::string& path) {
    auto file = std::make_unique<File>(path);
    EXPECT_FALSE(file->open(access::Read));
    auto parser = std::make_unique<Parser>(std::move(file));
    parser->load_header();
    parser->load_samples();
    return parser;
}

// Copies the bytes instead of casting the pointer, so any alignment works. The value is read in
// the host's byte order, and the caller must leave eight bytes from the given position.
std::uint64_t u64_at(const Bytes& bytes, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

class Migration : public ::testing::Test {
  protected:
    // Writes `old` to a file and converts it.
    Bytes migrate(const OldFile& old) { return migrate(old.bytes()); }
    Bytes migrate(const Bytes& bytes) {
        testing::write_bytes(path_, bytes);
        return migrate_bytes(path_);
    }

    TempDir dir_;
    // Must stay declared behind dir_, whose folder it is built from; members are initialised in
    // declaration order.
    std::string path_ = dir_.file("old.tick");
};

TEST_F(Migration, OneByteNamesGiveOffset56AndTheOldWordsFrom64) {
    OldFile old;
    old.words = old_words();
    const Bytes bytes = migrate(old);
    // 56 bytes of header and 8 of preamble put the words at 64; 60 bytes of words and 4 of
    // sentinel make 128. The sizes are checked fatally first because the iterator ranges below
    // would otherwise leave the buffer.
    ASSERT_EQ(bytes.size(), 64 + old.words.size() + 4);
    EXPECT_EQ(u64_at(bytes, 8), 56u);
    EXPECT_EQ(Bytes(bytes.begin() + 56, bytes.begin() + 64), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.end() - 4), old.words);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), Bytes({0x10, 0x00, 0x00, 0x80}));
    EXPECT_EQ(bytes, expected_v2("p", "t", 56, old.words));
}

// The new offset is written as a literal in the table rather than computed by round_up_8, so a
// mistake in that helper cannot hide one in the conversion.
struct NamesCase {
    std::string what;
    std::string process;
    std::string thread;
    std::uint64_t extra_padding;
    std::uint64_t offset;  // of the new file
    friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationNames : public Migration, public ::testing::WithParamInterface<NamesCase> {};

// Every case also has an old minor, reserved field and preamble that must not show up.
TEST_P(MigrationNames, CopiesTagStartAndNamesIntoAFreshlyPaddedHeader) {
    const auto& c = GetParam();
    OldFile old;
    old.process = c.process;
    old.thread = c.thread;
    old.extra_padding = c.extra_padding;
    old.words = old_words();
    EXPECT_EQ(migrate(old), expected_v2(c.process, c.thread, c.offset, old.words));
}

// The offset is 52 plus the name lengths, rounded up to 8: 4 name bytes give exactly 56, 7 give 59
// and so 64, 13 give 65 and so 72, and 1300 give exactly 1352. In the last case the old offset is
// 56 + 24 = 80, yet the new one is 64, as it depends on the names alone.
INSTANTIATE_TEST_SUITE_P(
    Table, MigrationNames,
    ::testing::Values(NamesCase{"both empty", "", "", 0, 56},
                      NamesCase{"four and none need no padding", "abcd", "", 0, 56},
                      NamesCase{"two and two need no padding", "ab", "cd", 0, 56},
                      NamesCase{"three and four", "abc", "main", 0, 64},
                      NamesCase{"seven and six", "process", "thread", 0, 72},
                      NamesCase{"long names", std::string(300, 'x'), std::string(1000, 'y'), 0,
                                1352},
                      NamesCase{"old header padded further", "abc", "main", 24, 64}),
    NameFromWhat{});

struct EndingCase {
    std::string what;
    Bytes ending;  // behind the old words
    Bytes kept;    // what of it the new file holds in front of its sentinel
    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationEnding : public Migration, public ::testing::WithParamInterface<EndingCase> {};

// A stream cut short loses what is incomplete, so that the sentinel sits on a word boundary and
// is not taken for payload; a stream that ended by itself keeps its whole words.
TEST_P(MigrationEnding, KeepsCompleteWordsOnly) {
    OldFile old;
    old.words = old_words();
    // Copied before the ending is appended, so that the expected stream is the old words plus what
    // is kept, and the input is the old words plus the entire ending.
    Bytes words = old.words;
    old.words.insert(old.words.end(), GetParam().ending.begin(), GetParam().ending.end());
    words.insert(words.end(), GetParam().kept.begin(), GetParam().kept.end());
    EXPECT_EQ(migrate(old), expected_v2("p", "t", 56, words));
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
    ByteBuilder b;
    for (const auto v : values) {
        b.u32(v);
    }
    return b.bytes();
}

Bytes plus(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A command with an incomplete payload is dropped from its command word on, even if whole words of
// the payload are there: a reference followed by 7 bytes loses all 11. Behind a sentinel or an
// unknown command the words are no longer read as commands, so there just the trailing 1 to 3
// bytes go. The old sentinel is kept and the new one still follows at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, MigrationEnding,
    ::testing::Values(
        EndingCase{"nothing", {}, {}}, EndingCase{"one stray byte", {0x40}, {}},
        EndingCase{"two stray bytes", {0x40, 0x42}, {}},
        EndingCase{"three stray bytes", {0x40, 0x42, 0x0F}, {}},
        EndingCase{"reference word alone", u32s({word::kReference}), {}},
        EndingCase{"reference with half its payload", u32s({word::kReference, 7}), {}},
        EndingCase{
            "reference with seven payload bytes", plus(u32s({word::kReference, 7}), {1, 2, 3}), {}},
        EndingCase{"priority word alone", u32s({word::kPriority}), {}},
        EndingCase{"period with half its payload", u32s({word::kPeriod, 5}), {}},
        EndingCase{
            "threshold with six payload bytes", plus(u32s({word::kThreshold, 5}), {1, 2}), {}},
        EndingCase{"complete priority then a stray byte", plus(u32s({word::kPriority, 3}), {9}),
                   u32s({word::kPriority, 3})},
        EndingCase{"sentinel and stray bytes behind it",
                   plus(u32s({word::kEndOfStream, word::kReference}), {1, 2}),
                   u32s({word::kEndOfStream, word::kReference})},
        EndingCase{"unknown command and a cut payload behind it",
                   plus(u32s({word::kCommandBit, word::kReference, 7}), {1}),
                   u32s({word::kCommandBit, word::kReference, 7})}),
    NameFromWhat{});

TEST_F(Migration, ConvertsMajorsBelowTwoOnly) {
    struct Case {
        std::uint16_t major;
        bool converted;
    };
    // Majors 0 and 1 are converted alike. From 2 upwards the result is empty, which tells the
    // caller there was nothing to convert; 0xFFFF covers the top of the field's range.
    for (const Case c :
         {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{0xFFFF, false}}) {
        OldFile old;
        old.major = c.major;
        old.words = old_words();
        const Bytes bytes = migrate(old);
        if (c.converted) {
            EXPECT_EQ(bytes, expected_v2("p", "t", 56, old.words)) << "major " << c.major;
        } else {
            EXPECT_TRUE(bytes.empty()) << "major " << c.major;
        }
    }
}

// Names "abc" and "main": the process length at 40, its bytes at 42, the thread length at 45,
// its bytes at 47 up to 51.
TEST_F(Migration, AHeaderCutShortGivesNothing) {
    OldFile old;
    old.process = "abc";
    old.thread = "main";
    const Bytes full = old.bytes();
    // The lengths fall inside and on the edges of the fields: 41 splits the process length, 44
    // misses the last byte of "abc", 46 splits the thread length, and 50 is one byte short of the
    // complete 51-byte header.
    for (const std::size_t length :
         {0u, 1u, 2u, 8u, 15u, 16u, 39u, 40u, 41u, 42u, 44u, 45u, 46u, 47u, 50u}) {
        EXPECT_TRUE(migrate(cut(full, length)).empty()) << "cut after " << length << " bytes";
    }
}

struct OffsetCase {
    std::string what;
    std::uint64_t offset;
    std::size_t words_from;  // position of the old file whose bytes become the word stream
    friend void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationOffset : public Migration, public ::testing::WithParamInterface<OffsetCase> {};

// Names "p" and "t" (header 48 bytes), the preamble and 60 bytes of words.
constexpr std::size_t kOldFileSize = 48 + 8 + 60;

// Only the offset field varies.
TEST_P(MigrationOffset, TakesTheWordsFromBehindTheOffsetAndNothingWhereNoneCanBe) {
    OldFile old;
    old.words = old_words();
    Bytes file = old.bytes();
    ASSERT_EQ(file.size(), kOldFileSize);
    // Overwrites the offset field at byte 8 in the finished file, leaving names, padding and words
    // where they were, so the offset in the header no longer has to match the layout.
    std::memcpy(file.data() + 8, &GetParam().offset, sizeof(std::uint64_t));
    Bytes words;
    // A start at or behind the end of the file means no words, which is how kNone selects the
    // empty stream. Otherwise the remainder is rounded down to whole words: from byte 8, 116 - 8 =
    // 108 bytes are kept.
    if (GetParam().words_from < file.size()) {
        const std::size_t whole = (file.size() - GetParam().words_from) / 4 * 4;
        words.assign(file.begin() + static_cast<long>(GetParam().words_from),
                     file.begin() + static_cast<long>(GetParam().words_from + whole));
    }
    EXPECT_EQ(migrate(file), expected_v2("p", "t", 56, words));
}

// The largest size_t is never below a file's size, so cases with this value expect a stream
// holding the sentinel alone.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The words start 8 bytes behind the offset, so 108 lands on the end of the 116-byte file and 104
// leaves the last word from 112. Adding 8 to kU64Max - 7 wraps to 0 and to kU64Max wraps to 7;
// neither may be taken for a position in the header. The last case lands exactly on the largest
// long.
INSTANTIATE_TEST_SUITE_P(
    Table, MigrationOffset,
    ::testing::Values(
        OffsetCase{"inside the header", 0, 8},
        OffsetCase{"preamble is the last thing", kOldFileSize - 8, kNone},
        OffsetCase{"one word behind the preamble", kOldFileSize - 12, kOldFileSize - 4},
        OffsetCase{"past the end", 4096, kNone},
        OffsetCase{"wraps to zero with the preamble", kU64Max - 7, kNone},
        OffsetCase{"largest", kU64Max, kNone},
        OffsetCase{"beyond any file", std::uint64_t{1} << 62, kNone},
        OffsetCase{"largest seek position", std::numeric_limits<long>::max() - 8, kNone}),
    NameFromWhat{});

TEST_F(Migration, AHeaderWithoutAnyDataGivesAnEmptyStreamWithSentinel) {
    OldFile old;
    old.process = "abc";
    old.thread = "main";
    const Bytes full = old.bytes();
    // 51 bytes hold the complete header but not its padding, although the offset field says 56.
    // This is one byte more than the longest cut that counts as a broken header, and it yields a
    // valid file.
    EXPECT_EQ(migrate(cut(full, 51)), expected_v2("abc", "main", 64, {}));
}

struct ParseCase {
    std::string what;
    Bytes end;  // what follows the old words
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }
};

class MigrationParses : public Migration, public ::testing::WithParamInterface<ParseCase> {};

// Compares meaning rather than bytes: the old file is parsed first, and the converted one must
// give the same ticks. The unfinished endings add no tick, so old_ticks holds for all cases.
TEST_P(MigrationParses, AsA20FileWithTheOldTicksAndItsSentinel) {
    OldFile old;
    old.process = "abc";
    old.thread = "main";
    old.words = old_words();
    old.words.insert(old.words.end(), GetParam().end.begin(), GetParam().end.end());
    const auto before = [&] {
        testing::write_bytes(path_, old.bytes());
        return parse(path_)->samples();
    }();
    ASSERT_EQ(before, old_ticks());

    const Bytes bytes = migrate(old);
    const std::string converted = dir_.file("new.tick");
    testing::write_bytes(converted, bytes);
    const auto parser = parse(converted);
    const TickHeader& header = parser->header();
    EXPECT_EQ(header.major, 2);
    EXPECT_EQ(header.minor, 0);
    EXPECT_EQ(header.offset, 64u);
    EXPECT_EQ(header.tag, test_tag());
    EXPECT_EQ(header.start, kStart);
    EXPECT_EQ(header.process, "abc");
    EXPECT_EQ(header.thread, "main");
    EXPECT_EQ(header.footer_offset, 0);
    EXPECT_EQ(parser->preamble_value(), 1);
    EXPECT_TRUE(parser->ended_cleanly());
    // The stop is the position of the sentinel itself: 64 + 8 + 60 = 132. It is the same when the
    // old writer had ended the stream, because reading stops at the first sentinel and the one
    // appended behind it is not reached.
    EXPECT_EQ(parser->stream_stop().position,
              static_cast<std::int64_t>(64 + 8 + old_words().size()));
    EXPECT_EQ(parser->samples(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MigrationParses,
    ::testing::Values(ParseCase{"cut short", {}}, ParseCase{"cut inside a word", {0x01, 0x02}},
                      ParseCase{"cut inside a reference payload",
                                ByteBuilder().u32(word::kReference).u32(0x12345678).bytes()},
                      ParseCase{"ended by the old writer",
                                ByteBuilder().u32(word::kEndOfStream).bytes()}),
    NameFromWhat{});

// migrate_file, on real files next to each other in one folder.
class MigrateFile : public ::testing::Test {
  protected:
    // Runs the migration and returns what it logged; `status_` keeps its result.
    std::string migrate(bool expected_result) {
        // The capture has to be in place before the migration runs. Its text is returned so that a
        // test can demand the exact message, or an empty string for silence.
        testing::LogCapture log;
        status_ = migrate_file(path_);
        const std::string output = log.take();
        EXPECT_EQ(status_.ok(), expected_result) << status_.message();
        return output;
    }
    // The failure names the file it concerns and keeps the system's cause.
    void expect_failure(const std::string& file, std::errc cause) {
        EXPECT_FALSE(status_.ok());
        EXPECT_NE(status_.what().find(file), std::string::npos) << status_.what();
        EXPECT_EQ(status_.cause(), cause) << status_.message();
    }

    TempDir dir_;
    std::string path_ = dir_.file("old.tick");
    // Has to match the name migrate_file gives its temporary file, since tests put a folder or a
    // link there to make a step fail.
    std::string temp_ = path_ + ".migrate.tmp";
    Status status_;
};

OldFile abc_main() {
    OldFile old;
    old.process = "abc";
    old.thread = "main";
    old.words = old_words();
    return old;
}

TEST_F(MigrateFile, ReplacesTheFileAndLeavesNoTemporaryFileBehind) {
    testing::write_bytes(path_, abc_main().bytes());
    EXPECT_EQ(migrate(true), "");
    EXPECT_EQ(testing::read_bytes(path_), expected_v2("abc", "main", 64, old_words()));
    EXPECT_EQ(dir_.file_names(), std::vector<std::string>{"old.tick"});
}

TEST_F(MigrateFile, TheConvertedFileKeepsTheOriginalsPermissions) {
    // No single umask turns the same creation mode into both 0644 and 0640, so at least one round
    // fails if the mode is not carried over. The mode is set after the file is written, so it does
    // not depend on how the file was created.
    for (const auto mode : {std::filesystem::perms(0644), std::filesystem::perms(0640)}) {
        testing::write_bytes(path_, abc_main().bytes());
        std::filesystem::permissions(path_, mode);
        EXPECT_EQ(migrate(true), "");
        EXPECT_EQ(std::filesystem::status(path_).permissions(), mode);
    }
}

// Two outcomes that both leave the file untouched: a major of 2 or above counts as success, while
// a header too short to read is a failure that must name the file.
struct NoConversionCase {
    std::string what;
    Bytes file;
    bool result;  // the file is in version 2 already
    friend void PrintTo(const NoConversionCase& c, std::ostream* os) { *os << c.what; }
};

class MigrateFileNoConversion : public MigrateFile,
                                public ::testing::WithParamInterface<NoConversionCase> {};

TEST_P(MigrateFileNoConversion, LeavesTheFileAloneAndTellsWhetherItIsCurrent) {
    testing::write_bytes(path_, GetParam().file);
    EXPECT_EQ(migrate(GetParam().result), "");
    if (!GetParam().result) {
        EXPECT_NE(status_.what().find(path_), std::string::npos) << status_.what();
    }
    EXPECT_EQ(testing::read_bytes(path_), GetParam().file);
    EXPECT_EQ(dir_.file_names(), std::vector<std::string>{"old.tick"});
}

// A finished version-2 file made with the production header builder, unlike expected_v2, which
// lays the fields out by hand.
Bytes current_file() {
    Bytes bytes = build_tick_header(test_tag(), std::chrono::nanoseconds{kStart}, "abc", "main");
    const Bytes words = ByteBuilder().raw(old_words()).u32(word::kEndOfStream).bytes();
    bytes.insert(bytes.end(), words.begin(), words.end());
    return bytes;
}

// Replaces the first two bytes in the host's byte order; the file must be at least that long. It
// takes its argument by value, so the caller's bytes stay as they were.
Bytes with_major(Bytes bytes, std::uint16_t major) {
    std::memcpy(bytes.data(), &major, sizeof major);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MigrateFileNoConversion,
    ::testing::Values(NoConversionCase{"converted meanwhile", current_file(), true},
                      NoConversionCase{"newer major", with_major(current_file(), 3), true},
                      NoConversionCase{"one byte", {1}, false},
                      NoConversionCase{"empty", {}, false},
                      NoConversionCase{"old header cut short", cut(abc_main().bytes(), 44), false}),
    NameFromWhat{});

TEST_F(MigrateFile, AMissingFileIsReported) {
    EXPECT_EQ(migrate(false), "[Metadata] Cannot open " + path_ + " for migration\n");
    expect_failure(path_, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(dir_.file_names().empty());
}

// A folder in the temporary file's place cannot be opened for writing, root or not.
TEST_F(MigrateFile, ATemporaryFileThatCannotBeOpenedLeavesTheOriginal) {
    const Bytes original = abc_main().bytes();
    testing::write_bytes(path_, original);
    std::filesystem::create_directory(temp_);
    EXPECT_EQ(migrate(false), "[Metadata] Cannot open temp " + temp_ + " for migration\n");
    expect_failure(temp_, std::errc::is_a_directory);
    EXPECT_EQ(testing::read_bytes(path_), original);
    // The folder was there before the migration, so a failure to open it must not lead to its
    // removal.
    EXPECT_TRUE(std::filesystem::is_directory(temp_));
}

// /dev/full takes no byte, so the temporary file's write fails with ENOSPC as on a full disk.
TEST_F(MigrateFile, AShortWriteLeavesTheOriginalAndRemovesTheTemporaryFile) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to stand for a full disk";
    }
    const Bytes original = abc_main().bytes();
    testing::write_bytes(path_, original);
    // Opening the temporary name follows the link to the device, so the open succeeds and the
    // failure comes from the write.
    std::filesystem::create_symlink("/dev/full", temp_);
    // 64 + 8 + 60 + 4 = 136 bytes; the message must report the size of the converted file, not
    // that of the original.
    const std::size_t size = expected_v2("abc", "main", 64, old_words()).size();
    EXPECT_EQ(migrate(false),
              "[Metadata] Short write during migration (-1 / " + std::to_string(size) + ")\n");
    expect_failure(temp_, std::errc::no_space_on_device);
    EXPECT_EQ(testing::read_bytes(path_), original);
    // The link itself must be gone, as deleting the temporary name removes the link and not its
    // target.
    EXPECT_EQ(dir_.file_names(), std::vector<std::string>{"old.tick"});
}

// In a sticky folder only a file's owner may replace it, but anyone may remove their own files:
// a user migrating root's file there can create the temporary file, cannot rename it over the
// original, and must remove it again. Only root can set that up, by giving up its rights in
// the child process that migrates.
TEST_F(MigrateFile, ARefusedRenameLeavesTheOriginalAndRemovesTheTemporaryFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file that the migrating user may not replace";
    }
    constexpr uid_t kNobody = 65534;
    const std::string shared = dir_.file("shared");
    std::filesystem::create_directory(shared);
    // The child drops to another user and still has to pass through this folder to reach the
    // shared one.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // Set explicitly because the mode of a newly created folder is subject to the umask, and
    // create_directory does not ask for the sticky bit.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string path = shared + "/old.tick";
    const Bytes original = abc_main().bytes();
    testing::write_bytes(path, original);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // The group is given up before the user, since a process that is no longer root may not change
    // its group freely. The exit code tells the outcomes apart: 2 for rights that could not be
    // dropped, 1 for a wrong status, 0 for the expected refusal. The parent then checks the folder
    // with its own rights.
    EXPECT_EXIT(
        {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                std::_Exit(2);
            }
            // The death test sees standard error only.
            set_log_sink([](std::string_view message) {
                // Written by length, as a string_view need not end in a null byte.
                std::fwrite(message.data(), 1, message.size(), stderr);
            });
            const Status status = migrate_file(path);
            // The cause is the rename's own, and the failure names both files.
            std::_Exit(status.ok() || status.cause() != std::errc::operation_not_permitted ||
                               status.what().find(path + ".migrate.tmp") == std::string::npos
                           ? 1
                           : 0);
        },
        ::testing::ExitedWithCode(0),
        "\\[Metadata\\] Rename failed during migration: Operation not permitted\n");
    EXPECT_EQ(testing::read_bytes(path), original);
    EXPECT_FALSE(std::filesystem::exists(path + ".migrate.tmp"));
}

struct RepairPositionCase {
    std::string what;
    std::uint64_t offset;
    std::int64_t stream_end;
    std::optional<std::int64_t> position;  // none: no stream can be located
    friend void PrintTo(const RepairPositionCase& c, std::ostream* os) { *os << c.what; }
};

class SentinelRepairPosition : public ::testing::TestWithParam<RepairPositionCase> {};

// The words begin at offset + 8, and the result is that position plus the whole words before the
// stream's end. For offset 56 and end 67 this is 64 + 3 / 4 * 4 = 64.
TEST_P(SentinelRepairPosition, IsTheLastWordBoundaryOfTheStream) {
    const auto& c = GetParam();
    EXPECT_EQ(sentinel_repair_position(c.offset, c.stream_end), c.position);
}

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The edge of the range is where offset + 8 still fits a signed 64-bit position: kI64Max - 8 gives
// kI64Max, while kI64Max - 7 would be one too many and gives no position.
INSTANTIATE_TEST_SUITE_P(
    Table, SentinelRepairPosition,
    ::testing::Values(
        RepairPositionCase{"1000 whole words", 64, 64 + 8 + 4000, 64 + 8 + 4000},
        RepairPositionCase{"one stray byte", 64, 64 + 8 + 4001, 64 + 8 + 4000},
        RepairPositionCase{"two stray bytes", 64, 64 + 8 + 4002, 64 + 8 + 4000},
        RepairPositionCase{"three stray bytes", 64, 64 + 8 + 4003, 64 + 8 + 4000},
        RepairPositionCase{"no word", 56, 64, 64},
        RepairPositionCase{"three bytes of the first word", 56, 67, 64},
        // Never inside the header or preamble: the sentinel goes where the words begin.
        RepairPositionCase{"end inside the preamble", 56, 60, 64},
        RepairPositionCase{"end inside the header", 56, 10, 64},
        RepairPositionCase{"negative end", 56, -100, 64},
        RepairPositionCase{"largest offset with a stream", kI64Max - 8, kI64Max, kI64Max},
        RepairPositionCase{"offset past any position", kI64Max - 7, kI64Max, std::nullopt},
        RepairPositionCase{"largest offset", std::numeric_limits<std::uint64_t>::max(), 100,
                           std::nullopt}),
    NameFromWhat{});

// A stream of 1000 complete words behind the preamble ("abc"/"main": offset 64), then a cut-off
// word of 0 to 3 bytes, as left by a writer that died.
class Repair : public ::testing::TestWithParam<int> {
  protected:
    // Header and padding, preamble, then 1000 words of 4 bytes: position 4072, where the sentinel
    // has to go for each number of stray bytes.
    static constexpr std::int64_t kWordsEnd = 64 + 8 + 4000;

    void SetUp() override {
        Bytes bytes =
            build_tick_header(test_tag(), std::chrono::nanoseconds{kStart}, "abc", "main");
        ByteBuilder words;
        words.u32(word::kPeriod).i64(1'000'000).u32(word::kPriority).i32(80);
        words.u32(word::kReference).i64(kT0);
        ticks_.push_back(kT0 - kStart);
        // The period, priority and reference take 3 + 2 + 3 = 8 words, so 992 samples fill the
        // stream up to 1000. Each one counts from the reference, giving 993 ticks together with
        // the reference itself.
        for (std::uint32_t i = 1; i <= 992; ++i) {
            words.u32(i * 1000);
            ticks_.push_back(kT0 + i * 1000 - kStart);
        }
        const Bytes tail = {0x40, 0x42, 0x0F};
        bytes.insert(bytes.end(), words.bytes().begin(), words.bytes().end());
        bytes.insert(bytes.end(), tail.begin(), tail.begin() + GetParam());
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kWordsEnd + GetParam()));
        testing::write_bytes(path_, bytes);
    }

    TempDir dir_;
    std::string path_ = dir_.file("cut.tick");
    std::vector<std::int64_t> ticks_;
};

TEST_P(Repair, PutsTheSentinelBehindTheLastWholeWordAndTheFooterBehindIt) {
    const auto damaged = parse(path_);
    // The stream stops behind its last whole word, at the stray bytes of a cut one if any.
    ASSERT_EQ(damaged->stream_stop().end,
              GetParam() == 0 ? StreamEnd::NoSentinel : StreamEnd::CutRecord);
    ASSERT_EQ(damaged->stream_stop().position, kWordsEnd);
    ASSERT_EQ(damaged->samples(), ticks_);
    // Receives where parsing stopped and the file's size, which is up to 3 bytes further on;
    // neither difference may make the stream count as ended.
    const StreamEnding ending = stream_ending(damaged->stream_stop(), kWordsEnd + GetParam());
    ASSERT_EQ(ending.kind, StreamEnding::Kind::Unended);
    const auto repair_at = ending.repair_position(damaged->header());
    ASSERT_TRUE(repair_at);
    const std::int64_t position = *repair_at;
    EXPECT_EQ(position, kWordsEnd);
    {
        File file(path_);
        ASSERT_FALSE(file.open(access::ReadWrite));
        // Must come before write_metadata: it truncates the file behind the sentinel, so a footer
        // written earlier would be lost.
        EXPECT_FALSE(write_sentinel(file, position));
        EXPECT_EQ(file.size(), kWordsEnd + 4);  // the stray tail is gone
        EXPECT_FALSE(write_metadata(file, damaged->header(), position, {"repaired", false, -3}));
    }
    // Read after the block above has ended the File's lifetime. The expected size is 4072 + 4 for
    // the sentinel and 35 for the footer: a 4-byte count and three entries of 14, 7 and 10 bytes,
    // where "repaired" accounts for 8. That makes 4111.
    const Bytes bytes = testing::read_bytes(path_);
    // Footer: count, name entry, visible entry, weight entry.
    ASSERT_EQ(bytes.size(),
              static_cast<std::size_t>(kWordsEnd + 4 + 4 + (6 + 8) + (6 + 1) + (6 + 4)));
    EXPECT_EQ(Bytes(bytes.begin() + kWordsEnd, bytes.begin() + kWordsEnd + 4),
              Bytes({0x10, 0x00, 0x00, 0x80}));

    const auto repaired = parse(path_);
    EXPECT_TRUE(repaired->ended_cleanly());
    EXPECT_EQ(repaired->stream_stop().position, kWordsEnd);
    // The footer starts directly behind the sentinel, at 4072 + 4 = 4076, and the header field
    // that was 0 before now points there.
    EXPECT_EQ(repaired->header().footer_offset, 64 + 8 + 4004);
    EXPECT_EQ(repaired->samples(), ticks_);
    testing::LogCapture log;
    const CurveMetadata metadata = read_metadata(*repaired);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(metadata.display_name, "repaired");
    EXPECT_FALSE(metadata.visible);
    // The negative weight shows that the value keeps its sign on the way through the footer.
    EXPECT_EQ(metadata.display_weight, -3);
}

INSTANTIATE_TEST_SUITE_P(StrayBytes, Repair, ::testing::Values(0, 1, 2, 3));

class WriteSentinel : public ::testing::Test {
  protected:
    void SetUp() override { testing::write_bytes(path_, original_); }

    TempDir dir_;
    std::string path_ = dir_.file("rec.tick");
    Bytes original_ = Bytes(100, 0x11);
};

TEST_F(WriteSentinel, OnAFileOpenedForReadingFailsAndChangesNothing) {
    File file(path_);
    ASSERT_FALSE(file.open(access::Read));
    // Here a set error code is the expected result. Position 64 lies inside the 100-byte file, so
    // the missing write access is what makes the call fail.
    EXPECT_TRUE(write_sentinel(file, 64));
    EXPECT_EQ(testing::read_bytes(path_), original_);
}

TEST_F(WriteSentinel, RefusesAPositionNoFileHas) {
    File file(path_);
    ASSERT_FALSE(file.open(access::ReadWrite));
    // Neither position can hold the sentinel: one is negative, and behind the other its four bytes
    // would run past the largest signed position.
    for (const std::int64_t position : {std::int64_t{-1}, kI64Max}) {
        EXPECT_EQ(write_sentinel(file, position), std::errc::invalid_argument) << position;
    }
    EXPECT_EQ(testing::read_bytes(path_), original_);
}

TEST_F(WriteSentinel, CutsWhatFollowsIt) {
    File file(path_);
    ASSERT_FALSE(file.open(access::ReadWrite));
    EXPECT_FALSE(write_sentinel(file, 40));
    Bytes expected(original_.begin(), original_.begin() + 40);
    expected.insert(expected.end(), {0x10, 0x00, 0x00, 0x80});
    // The 100 bytes shrink to 44: the first 40 and the sentinel. The file is still open while it
    // is read back, so the sentinel must have reached it by the time write_sentinel returns, not
    // just when the file is closed.
    EXPECT_EQ(testing::read_bytes(path_), expected);
}

}  // namespace
}  // namespace quorl
