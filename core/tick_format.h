#pragma once

// Layout constants and the header writer of the tick stream (version 2.0). Every reader and
// writer of the format takes its numbers from here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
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
// Header bytes besides the two names: 42 up to the process name, 2 for the thread name's
// length, 8 for the footer offset.
inline constexpr std::size_t kFixedSize = 52;
inline constexpr std::size_t kAlignment = 8;
inline constexpr std::size_t kPreambleSize = 8;
inline constexpr std::uint16_t kPreambleValue = 1;
// Names carry a u16 length.
inline constexpr std::size_t kMaxNameLength = 0xFFFF;
}  // namespace header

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

// Payload bytes behind a command word (not the sentinel) as a reader of tick files sizes it:
// the first of bits 2 (reference), 0 (period), 1 (priority), 3 (threshold) that is set
// decides. 0 for an unknown command, which ends the readable stream.
inline constexpr std::size_t payload_size(std::uint32_t command) {
    const std::uint32_t bits = command & ~kCommandBit;
    if (bits & ((kReference | kPeriod) & ~kCommandBit)) {
        return 8;
    }
    if (bits & (kPriority & ~kCommandBit)) {
        return 4;
    }
    return (bits & (kThreshold & ~kCommandBit)) ? 8 : 0;
}
// Bit 2 wins over every other: such a command is a reference, and a tick.
inline constexpr bool is_reference(std::uint32_t command) { return (command & kReference & ~kCommandBit) != 0; }
static_assert(payload_size(kPriority) == 4 && payload_size(0x8000000A) == 4 && payload_size(0x80000005) == 8 &&
              payload_size(kThreshold) == 8 && payload_size(0x80000020) == 0);
}  // namespace word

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
