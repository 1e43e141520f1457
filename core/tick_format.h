#pragma once

// Layout constants and the header writer of the tick stream (version 2.0). Every reader and
// writer of the format takes its numbers from here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorl {

// Opaque 16-byte value carried in the header: zero from a probe, copied by the recorder.
using TickTag = std::array<std::uint8_t, 16>;

inline constexpr std::uint16_t kFormatMajor = 2;
inline constexpr std::uint16_t kFormatMinor = 0;

// Byte positions inside the header.
namespace header {
inline constexpr std::size_t kMajor = 0;
inline constexpr std::size_t kMinor = 2;
inline constexpr std::size_t kOffset = 8;  // u64: header length = position of the preamble
inline constexpr std::size_t kTag = 16;
inline constexpr std::size_t kStart = 32;
inline constexpr std::size_t kProcessLength = 40;
// The i64 footer offset follows the thread name, so its position depends on both names.
inline constexpr std::size_t footer_offset_position(std::size_t process_length,
                                                    std::size_t thread_length) {
    return kProcessLength + 2 + process_length + 2 + thread_length;
}
// Header bytes besides the two names: 42 up to the process name, 2 for the thread name's
// length, 8 for the footer offset.
inline constexpr std::size_t kFixedSize = footer_offset_position(0, 0) + 8;
static_assert(kFixedSize == 52 && footer_offset_position(3, 4) == 51);
inline constexpr std::size_t kAlignment = 8;
inline constexpr std::size_t kPreambleSize = 8;
inline constexpr std::uint16_t kPreambleValue = 1;
// Names carry a u16 length.
inline constexpr std::size_t kMaxNameLength = 0xFFFF;
}  // namespace header

// The header fields of a tick stream, as every reader of the format reads them.
struct TickHeader {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint64_t offset = 0;  // header length; the data preamble starts here
    TickTag tag{};
    std::int64_t start = 0;  // ns since the epoch
    std::string process;
    std::string thread;
    std::int64_t footer_offset = 0;  // 0: no footer; older headers (major below 2) lack the field

    // Headers of major version 2 and later carry the footer offset field.
    bool has_footer_field() const { return major > 1; }
    // File position of the footer offset field.
    std::size_t footer_offset_position() const {
        return header::footer_offset_position(process.size(), thread.size());
    }
    // File position of the first word of the word stream.
    std::int64_t stream_start() const {
        return static_cast<std::int64_t>(offset + header::kPreambleSize);
    }
};

// Bytes a header with these names takes up to and with its footer offset (older headers have
// none): a file shorter than that holds no complete header.
std::uint64_t header_length(const TickHeader& header);

// What a 32-bit word of the word stream starts. A command word's kind is decided by its first
// set bit among bits 2 (reference), 0 (period), 1 (priority), 3 (threshold), the way every
// stored tick file has been read; a command word with none of them is unknown, and the
// stream cannot be read past it.
enum class RecordKind : std::uint8_t { Sample, Reference, Period, Priority, Threshold, EndOfStream, Unknown };

// 32-bit words of the word stream. Bit 31 clear: a sample word holding the time since the
// reference. Bit 31 set: a command word, followed by its payload.
namespace word {
inline constexpr std::uint32_t kCommandBit = 0x80000000;
inline constexpr std::uint32_t kMaxSample = 0x7FFFFFFF;
inline constexpr std::uint32_t kPeriod = 0x80000001;     // + i64 period, ns
inline constexpr std::uint32_t kPriority = 0x80000002;   // + i32 priority
inline constexpr std::uint32_t kReference = 0x80000004;  // + i64 new reference; also a tick
inline constexpr std::uint32_t kThreshold = 0x80000008;  // + i64 threshold, ns
inline constexpr std::uint32_t kEndOfStream = 0x80000010;

inline constexpr RecordKind record_kind(std::uint32_t word) {
    if ((word & kCommandBit) == 0) {
        return RecordKind::Sample;
    }
    if (word == kEndOfStream) {
        return RecordKind::EndOfStream;
    }
    if (word & kReference & ~kCommandBit) {
        return RecordKind::Reference;
    }
    if (word & kPeriod & ~kCommandBit) {
        return RecordKind::Period;
    }
    if (word & kPriority & ~kCommandBit) {
        return RecordKind::Priority;
    }
    return (word & kThreshold & ~kCommandBit) ? RecordKind::Threshold : RecordKind::Unknown;
}

// Payload bytes behind the word of a record of this kind.
inline constexpr std::size_t payload_size(RecordKind kind) {
    switch (kind) {
        case RecordKind::Reference:
        case RecordKind::Period:
        case RecordKind::Threshold:
            return 8;
        case RecordKind::Priority:
            return 4;
        default:
            return 0;
    }
}
inline constexpr std::size_t payload_size(std::uint32_t word) { return payload_size(record_kind(word)); }
inline constexpr bool is_reference(std::uint32_t word) { return record_kind(word) == RecordKind::Reference; }

static_assert(record_kind(0x8000000A) == RecordKind::Priority && record_kind(0x8000000C) == RecordKind::Reference &&
              record_kind(0x80000011) == RecordKind::Period && record_kind(0x80000020) == RecordKind::Unknown &&
              record_kind(kCommandBit) == RecordKind::Unknown && payload_size(0x8000000A) == 4);

}  // namespace word

// Sample words and reference commands are ticks.
inline constexpr bool is_tick(RecordKind kind) { return kind == RecordKind::Sample || kind == RecordKind::Reference; }

// How a reading of the word stream ended.
enum class StreamEnd : std::uint8_t {
    Sentinel,        // the end-of-stream sentinel: the writer finished it
    NoSentinel,      // the data ended between two records: still being written, or its writer died
    UnknownCommand,  // a command word no reader knows: nothing behind it can be read
    CutRecord,       // the data ended inside a record (a word or a payload cut short)
    ReadError,       // the endpoint failed
};

// "sentinel", "no_sentinel", "unknown_command", "cut_record", "read_error".
const char* stream_end_name(StreamEnd end);

// Where and why reading the word stream stopped.
struct StreamStop {
    StreamEnd end = StreamEnd::NoSentinel;
    // File position: of the sentinel, of the unknown command word, of the record cut short, the
    // length of the stream (no sentinel), or where the failing read began.
    std::int64_t position = 0;
    std::uint32_t word = 0;  // the unknown command word
    std::error_code error;   // why the read failed
    // The reference time in force there: what a later read from `position` goes on from.
    std::int64_t reference = 0;
};

// One record of the word stream: a sample word, or a command word with its payload.
struct Record {
    RecordKind kind = RecordKind::Unknown;
    std::uint32_t word = 0;
    // Bytes of the whole record; 0 when fewer bytes than that were available.
    std::size_t size = 0;
    // A sample word's value; the payload of a reference, period or threshold command (i64) or
    // of a priority command (i32); 0 for the rest.
    std::int64_t value = 0;
};

// The record at the front of `available` bytes. An unknown command is a record of its word
// alone, behind which nothing can be read.
Record decode_record(const std::uint8_t* bytes, std::size_t available);

// Appends the record a writer emits for a tick at `time` (ns since the epoch) to readers whose
// reference is `reference`: a sample word when the difference fits one, else a reference
// command, which becomes the readers' reference. No reference yet: always the command.
void append_tick(std::vector<std::uint8_t>& bytes, std::optional<std::int64_t>& reference, std::int64_t time);

// The bytes of `value`, appended raw (no length prefix).
void append(std::vector<std::uint8_t>& bytes, std::string_view value);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// sequence (bytes that are not UTF-8 are cut at the limit).
std::string_view clip_utf8(std::string_view text, std::size_t limit);

// `clip_utf8` to the u16 length field of a name, so that the length written always matches
// the bytes written and the name stays valid text.
inline std::string_view clip_name(std::string_view name) {
    return clip_utf8(name, header::kMaxNameLength);
}

// The complete header plus data preamble, ready to be written in one piece. Names longer than
// 65535 bytes are clipped with `clip_name`.
std::vector<std::uint8_t> build_tick_header(const TickTag& tag, std::chrono::nanoseconds start,
                                            std::string_view process, std::string_view thread);

}  // namespace quorl
