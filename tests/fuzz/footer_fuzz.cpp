// The fuzz input is a metadata footer behind a complete tick stream. Its first byte picks
//
//   bit 0   the header's footer offset is bytes 1-8 of the input, any position a damaged header
//           may hold, instead of the position right behind the sentinel
//   bit 1   the metadata saved afterwards is hidden
//
// and the rest is the footer. Besides the sanitizers' checks: read_metadata takes exactly the
// values that a plain decoder of the footer format (below) takes and prints exactly its
// messages, and the footer never changes the ticks. Then metadata made of the same bytes is
// saved over that file with write_metadata: the file must hold exactly the stream and the new
// footer, whatever footer was there before, and read back equal.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/metadata_footer.h"
#include "core/parser.h"
#include "core/tick_format.h"
#include "fuzz_endpoints.h"
#include "memory_file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kStart = 1'706'745'599'000'000'000;
constexpr std::int64_t kT0 = kStart + 250'000'000;
// Where the footer offset field of "abc" and "main" sits.
constexpr std::size_t kFooterOffsetField = quorl::header::footer_offset_position(3, 4);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "footer_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

template <typename T>
void put(Bytes& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <typename T>
T get(const Bytes& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

struct Stream {
    Bytes bytes;
    std::int64_t sentinel = 0;
    std::vector<std::int64_t> ticks;
};

// Header, period, priority, a reference and three samples, then the sentinel.
const Stream& stream() {
    static const Stream made = [] {
        Stream s;
        s.bytes = quorl::build_tick_header(quorl::TickTag{}, std::chrono::nanoseconds{kStart},
                                           "abc", "main");
        put(s.bytes, quorl::word::kPeriod);
        put<std::int64_t>(s.bytes, 1'000'000);
        put(s.bytes, quorl::word::kPriority);
        put<std::int32_t>(s.bytes, 80);
        put(s.bytes, quorl::word::kReference);
        put(s.bytes, kT0);
        s.ticks.push_back(kT0 - kStart);
        for (std::uint32_t sample : {1000u, 2000u, 3000u}) {
            put(s.bytes, sample);
            s.ticks.push_back(kT0 + sample - kStart);
        }
        s.sentinel = static_cast<std::int64_t>(s.bytes.size());
        put(s.bytes, quorl::word::kEndOfStream);
        return s;
    }();
    return made;
}

// What reading a footer yields: the three values and everything printed on the way.
struct Reading {
    std::string name;
    bool visible = true;
    std::int32_t weight = 0;
    std::string messages;
};

[[gnu::format(printf, 2, 3)]] void say(std::string& out, const char* format, ...) {
    char line[160];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

// The footer format decoded straight from the file's bytes.
Reading decode(const Bytes& file, std::int64_t footer_offset) {
    Reading r;
    const std::size_t size = file.size();
    const auto position = static_cast<std::uint64_t>(footer_offset);
    if (position > size || size - position < 4) {
        say(r.messages, "[Metadata] Truncated footer: missing entry_count\n");
        return r;
    }
    std::size_t at = static_cast<std::size_t>(position);
    const auto count = get<std::uint32_t>(file, at);
    at += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (size - at < 6) {
            say(r.messages, "[Metadata] Truncated footer at entry %u\n", i);
            return r;
        }
        const auto key = get<std::uint16_t>(file, at);
        const auto length = get<std::uint32_t>(file, at + 2);
        at += 6;
        if (length > 65536) {
            say(r.messages,
                "[Metadata] Payload size %u exceeds cap (%u) at entry %u — footer is likely "
                "corrupt, aborting.\n",
                length, 65536u, i);
            return r;
        }
        if (size - at < length) {
            say(r.messages, "[Metadata] Truncated payload at entry %u\n", i);
            return r;
        }
        const std::uint8_t* payload = file.data() + at;
        at += length;
        if (key == 1) {
            r.name.assign(reinterpret_cast<const char*>(payload), length);
        } else if (key == 2) {
            if (length >= 1) {
                r.visible = payload[0] != 0;
            }
        } else if (key == 3) {
            if (length >= 4) {
                std::memcpy(&r.weight, payload, sizeof r.weight);
            }
        } else {
            say(r.messages, "[Metadata] Unknown key id: %u\n", unsigned{key});
        }
    }
    return r;
}

// Standard output goes into a memory file, so that every message can be compared.
quorl::fuzz::MemoryFile& output() {
    static quorl::fuzz::MemoryFile file;
    return file;
}

Reading read_back(quorl::Parser& parser) {
    std::fflush(stdout);
    output().clear();
    const quorl::CurveMetadata metadata = quorl::read_metadata(parser);
    std::fflush(stdout);
    const Bytes printed = output().bytes();
    return {metadata.display_name, metadata.visible, metadata.display_weight,
            std::string(printed.begin(), printed.end())};
}

void check_equal(const Reading& got, const Reading& expected) {
    if (got.messages != expected.messages) {
        std::fprintf(stderr, "footer_fuzz: printed\n%s\nexpected\n%s\n", got.messages.c_str(),
                     expected.messages.c_str());
        fail("messages differ");
    }
    check(got.name == expected.name, "display name differs");
    check(got.visible == expected.visible, "visibility differs");
    check(got.weight == expected.weight, "weight differs");
}

void check_stream(const quorl::Parser& parser) {
    check(parser.samples() == stream().ticks, "the footer changed the ticks");
    check(parser.ended_cleanly() && parser.stream_stop().position == stream().sentinel,
          "the footer moved the sentinel");
}

// The footer as write_metadata lays it out.
Bytes footer_of(const quorl::CurveMetadata& m) {
    Bytes bytes;
    put<std::uint32_t>(bytes, m.display_name.empty() ? 2 : 3);
    if (!m.display_name.empty()) {
        put<std::uint16_t>(bytes, 1);
        put(bytes, static_cast<std::uint32_t>(m.display_name.size()));
        bytes.insert(bytes.end(), m.display_name.begin(), m.display_name.end());
    }
    put<std::uint16_t>(bytes, 2);
    put<std::uint32_t>(bytes, 1);
    put<std::uint8_t>(bytes, m.visible ? 1 : 0);
    put<std::uint16_t>(bytes, 3);
    put<std::uint32_t>(bytes, 4);
    put(bytes, m.display_weight);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::dup2(output().fd(), STDOUT_FILENO) < 0) {
        std::perror("dup2");
        std::abort();
    }
    stream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t flags = size > 0 ? data[0] : 0;
    std::size_t skip = size > 0 ? 1 : 0;
    std::int64_t footer_offset = stream().sentinel + 4;
    if ((flags & 1) != 0 && size >= 9) {
        std::memcpy(&footer_offset, data + 1, sizeof footer_offset);
        skip = 9;
    }
    Bytes file = stream().bytes;
    std::memcpy(file.data() + kFooterOffsetField, &footer_offset, sizeof footer_offset);
    file.insert(file.end(), data + skip, data + size);

    // Reading, as loading does: only a positive footer offset is looked at.
    const Reading expected = decode(file, footer_offset);
    for (const std::size_t max_read : {file.size(), 1 + size % 7}) {
        quorl::Parser parser(
            std::make_unique<quorl::fuzz::MemoryIO>(file.data(), file.size(), max_read));
        parser.load_header();
        parser.load_samples();
        check_stream(parser);
        check(parser.header().footer_offset == footer_offset, "footer offset differs");
        if (footer_offset > 0) {
            check_equal(read_back(parser), expected);
        }
    }

    // Saving over it, whatever footer it had.
    quorl::CurveMetadata metadata;
    metadata.visible = (flags & 2) == 0;
    const std::uint8_t* rest = data + skip;
    std::size_t left = size - skip;
    if (left >= 4) {
        std::memcpy(&metadata.display_weight, rest, sizeof metadata.display_weight);
        rest += 4;
        left -= 4;
    }
    if (left > 0) {
        metadata.display_name.assign(reinterpret_cast<const char*>(rest), left);
    }

    Bytes disk = file;
    {
        quorl::fuzz::VectorFileIO writer(disk);
        quorl::TickHeader header;
        header.process = "abc";
        header.thread = "main";
        check(!quorl::write_metadata(writer, header, stream().sentinel, metadata),
              "write_metadata failed");
    }
    Bytes saved = stream().bytes;
    const std::int64_t saved_offset = stream().sentinel + 4;
    std::memcpy(saved.data() + kFooterOffsetField, &saved_offset, sizeof saved_offset);
    const Bytes footer = footer_of(metadata);
    saved.insert(saved.end(), footer.begin(), footer.end());
    check(disk == saved, "the saved file differs");

    quorl::Parser parser(std::make_unique<quorl::fuzz::MemoryIO>(disk.data(), disk.size()));
    parser.load_header();
    parser.load_samples();
    check_stream(parser);
    check(parser.header().footer_offset == saved_offset, "saved footer offset differs");
    const Reading reread = read_back(parser);
    check_equal(reread, decode(saved, saved_offset));
    // Above the reader's cap a name reads as corruption; everything else comes back.
    if (metadata.display_name.size() <= quorl::footer::kPayloadCap) {
        check_equal(reread, {metadata.display_name, metadata.visible, metadata.display_weight, ""});
    }
    return 0;
}
