/*
 * Encodes and decodes the tick stream at byte level, on buffers the caller owns and without doing
 * any I/O. A stream begins with the header and preamble from build_tick_header, followed by
 * records such as those append_tick adds. Sample words hold only an offset from a reference, so a
 * writer must pass the same reference variable to every append_tick call of a stream.
 * decode_record takes one record at a time, and its size tells the caller how far to advance.
 */
#include "tick_format.h"

#include <bit>
#include <cstring>

namespace quorl {

static_assert(std::endian::native == std::endian::little,
              "the tick stream is little-endian and is written from native integers");

namespace {

template <typename T>
void append_integer(std::vector<std::uint8_t>& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Padding is not counted: names of 3 and 4 bytes give 52 + 7 = 59, although the stored offset is
// then 64.
std::uint64_t header_length(const TickHeader& header) {
    const std::uint64_t fixed =
        header::kFixedSize - (header.has_footer_field() ? 0 : sizeof header.footer_offset);
    return fixed + header.process.size() + header.thread.size();
}

const char* stream_end_name(StreamEnd end) {
    switch (end) {
        case StreamEnd::Sentinel:
            return "sentinel";
        case StreamEnd::NoSentinel:
            return "no_sentinel";
        case StreamEnd::UnknownCommand:
            return "unknown_command";
        case StreamEnd::CutRecord:
            return "cut_record";
        case StreamEnd::ReadError:
            return "read_error";
    }
    // Reached only by a value that matches none of the enumerators.
    return "read_error";
}

void append_tick(std::vector<std::uint8_t>& bytes, std::optional<std::int64_t>& reference, std::int64_t time) {
    // Unsigned, so that a time before the reference (a clock stepped back) does not fit either.
    const std::uint64_t difference =
        reference ? static_cast<std::uint64_t>(time) - static_cast<std::uint64_t>(*reference) : ~std::uint64_t{0};
    // With reference 1000, time 1500 gives the sample word 500, while time 999 wraps to 2^64 - 1
    // and takes the command. A sample leaves the reference alone, so offsets grow until they pass
    // kMaxSample, about 2.147 s, and a new reference is written.
    if (difference <= word::kMaxSample) {
        append_integer<std::uint32_t>(bytes, static_cast<std::uint32_t>(difference));
        return;
    }
    append_integer<std::uint32_t>(bytes, word::kReference);
    append_integer<std::int64_t>(bytes, time);
    reference = time;
}

void append(std::vector<std::uint8_t>& bytes, std::string_view value) {
    bytes.insert(bytes.end(), value.begin(), value.end());
}

std::string_view clip_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    // The index stays in bounds, since limit is below the size here. Cutting the bytes 61 C3 A9 at
    // 2 finds the continuation A9, steps back to C3 and keeps only 61.
    std::size_t length = limit;
    // Back off over continuation bytes so that the sequence cut by the limit is dropped whole;
    // a UTF-8 sequence has at most three of them, anything longer is not text anyway.
    for (int step = 0; step < 3 && length > 0 && is_utf8_continuation(text[length]); ++step) {
        --length;
    }
    return text.substr(0, length);
}

Record decode_record(const std::uint8_t* bytes, std::size_t available) {
    Record record;
    if (available < sizeof record.word) {
        return record;
    }
    std::memcpy(&record.word, bytes, sizeof record.word);
    record.kind = word::record_kind(record.word);
    const std::size_t payload = word::payload_size(record.kind);
    // A cut payload leaves size at 0 but keeps kind and word, so a caller must test size before
    // using value.
    if (available < sizeof record.word + payload) {
        return record;
    }
    record.size = sizeof record.word + payload;
    if (record.kind == RecordKind::Sample) {
        record.value = record.word;
    } else if (payload == sizeof(std::int64_t)) {
        std::memcpy(&record.value, bytes + sizeof record.word, sizeof(std::int64_t));
    } else if (payload == sizeof(std::int32_t)) {
        // Read as a signed 32-bit integer first, so that a negative priority keeps its sign when
        // widened.
        std::int32_t value;
        std::memcpy(&value, bytes + sizeof record.word, sizeof value);
        record.value = value;
    }
    return record;
}

std::vector<std::uint8_t> build_tick_header(const TickTag& tag, std::chrono::nanoseconds start,
                                            std::string_view process, std::string_view thread) {
    // Clipped before anything is measured, so the casts to 16-bit lengths below cannot lose bits.
    process = clip_name(process);
    thread = clip_name(thread);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(process.size() + thread.size() + 64);
    append_integer<std::uint16_t>(bytes, kFormatMajor);
    append_integer<std::uint16_t>(bytes, kFormatMinor);
    append_integer<std::uint32_t>(bytes, 0);  // reserved
    append_integer<std::uint64_t>(bytes, 0);  // offset, patched below
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    append_integer<std::int64_t>(bytes, start.count());
    append_integer<std::uint16_t>(bytes, static_cast<std::uint16_t>(process.size()));
    append(bytes, process);
    append_integer<std::uint16_t>(bytes, static_cast<std::uint16_t>(thread.size()));
    append(bytes, thread);
    append_integer<std::int64_t>(bytes, 0);  // footer offset: none

    // Rounds up to a multiple of 8: 59 bytes become 64, and 64 would stay 64. The offset can be
    // patched in only now, because it depends on both names.
    const auto padded = (bytes.size() + header::kAlignment - 1) / header::kAlignment *
                        header::kAlignment;
    bytes.resize(padded, 0);
    const std::uint64_t offset = padded;
    std::memcpy(bytes.data() + header::kOffset, &offset, sizeof offset);

    append_integer<std::uint16_t>(bytes, header::kPreambleValue);
    // Two bytes of the preamble are already written, so this adds six zeros.
    bytes.resize(bytes.size() + header::kPreambleSize - sizeof(std::uint16_t), 0);
    return bytes;
}

}  // namespace quorl
