// The fuzz input is a whole file that migrate_v1 takes for an older-format tick file. Besides
// the sanitizers' checks: the conversion is empty exactly when the input's major is 2 or more or
// its header is cut short. Otherwise the result is a 2.0 file whose header and preamble match,
// byte for byte, the ones written out below from the input's fields; whose word stream is the
// input's from its offset + 8 on, cut back to the last complete word or command, as the parser
// tells; and which ends with the sentinel on a word boundary. The parser reads the same ticks from
// it as from the input, and finds the appended sentinel unless the input's stream ended by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/file_migration.h"
#include "core/parser.h"
#include "core/tick_format.h"
#include "fuzz_endpoints.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "migrate_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

template <typename T>
T get(const std::uint8_t* data, std::size_t at) {
    T value;
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

template <typename T>
void put(Bytes& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The old header's fields, taken straight from the bytes; `complete` is false when the major
// is 2 or more or a field runs past the end.
struct OldHeader {
    bool complete = false;
    std::uint64_t offset = 0;
    Bytes tag_start;  // the 16-byte tag and the 8-byte start, as they stand
    Bytes process;
    Bytes thread;
};

OldHeader old_header(const std::uint8_t* data, std::size_t size) {
    OldHeader h;
    if (size < 42 || get<std::uint16_t>(data, 0) >= 2) {
        return h;
    }
    h.offset = get<std::uint64_t>(data, 8);
    const std::size_t n1 = get<std::uint16_t>(data, 40);
    if (size < 44 + n1) {
        return h;
    }
    const std::size_t n2 = get<std::uint16_t>(data, 42 + n1);
    if (size < 44 + n1 + n2) {
        return h;
    }
    h.tag_start.assign(data + 16, data + 40);
    h.process.assign(data + 42, data + 42 + n1);
    h.thread.assign(data + 44 + n1, data + 44 + n1 + n2);
    h.complete = true;
    return h;
}

// The 2.0 header and preamble the conversion must write for `h`.
Bytes new_header(const OldHeader& h) {
    Bytes b;
    put<std::uint16_t>(b, 2);
    put<std::uint16_t>(b, 0);
    put<std::uint32_t>(b, 0);
    const std::uint64_t offset = (52 + h.process.size() + h.thread.size() + 7) / 8 * 8;
    put(b, offset);
    b.insert(b.end(), h.tag_start.begin(), h.tag_start.end());
    put(b, static_cast<std::uint16_t>(h.process.size()));
    b.insert(b.end(), h.process.begin(), h.process.end());
    put(b, static_cast<std::uint16_t>(h.thread.size()));
    b.insert(b.end(), h.thread.begin(), h.thread.end());
    put<std::int64_t>(b, 0);
    b.resize(offset, 0);
    put<std::uint16_t>(b, 1);
    b.resize(offset + 8, 0);
    return b;
}

std::unique_ptr<quorl::Parser> parse(const std::uint8_t* data, std::size_t size) {
    auto parser =
        std::make_unique<quorl::Parser>(std::make_unique<quorl::fuzz::MemoryIO>(data, size));
    parser->load_header();
    parser->load_samples();
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser reports unknown commands on stdout; printing them would cost more than parsing.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as a file that tells its size, as the one migration reads on disk does.
    Bytes input(data, data + size);
    quorl::fuzz::VectorFileIO file(input);
    const Bytes converted = quorl::migrate_v1(file);
    const OldHeader h = old_header(data, size);
    if (!h.complete) {
        check(converted.empty(), "converted what is no complete older header");
        return 0;
    }

    const Bytes header = new_header(h);
    check(converted.size() >= header.size() + 4, "shorter than header and sentinel");
    check(std::equal(header.begin(), header.end(), converted.begin()), "header differs");
    check(get<std::uint32_t>(converted.data(), converted.size() - 4) == quorl::word::kEndOfStream,
          "does not end with the sentinel");
    const std::size_t kept = converted.size() - header.size() - 4;
    check(kept % 4 == 0, "sentinel off the word boundary");
    std::size_t old_words = 0;
    if (h.offset <= size && size - h.offset >= 8) {
        old_words = size - static_cast<std::size_t>(h.offset) - 8;
    }
    check(kept <= old_words && old_words - kept <= 11, "word stream cut by more than a command");
    check(kept == 0 || std::memcmp(converted.data() + header.size(),
                                   data + static_cast<std::size_t>(h.offset) + 8, kept) == 0,
          "word stream differs");

    const auto before = parse(data, size);
    const auto after = parse(converted.data(), converted.size());
    const quorl::TickHeader& old_header = before->header();
    const quorl::TickHeader& new_header = after->header();
    check(new_header.major == 2 && new_header.minor == 0, "version differs");
    check(new_header.offset == header.size() - 8 && new_header.offset % 8 == 0, "offset differs");
    check(new_header.footer_offset == 0 && after->preamble_value() == 1, "footer or preamble");
    check(new_header.process == old_header.process && new_header.thread == old_header.thread,
          "names differ");
    check(new_header.start == old_header.start && new_header.tag == old_header.tag, "start or tag");
    check(after->samples() == before->samples(), "ticks differ");

    const auto appended = static_cast<std::int64_t>(header.size() + kept);
    const auto words_begin = static_cast<std::int64_t>(h.offset + 8);
    const quorl::StreamStop& old_stop = before->stream_stop();
    const quorl::StreamStop& stop = after->stream_stop();
    const bool ends_at_appended_sentinel =
        stop.end == quorl::StreamEnd::Sentinel && stop.position == appended;
    switch (old_stop.end) {
        case quorl::StreamEnd::Sentinel:
            check(stop.end == quorl::StreamEnd::Sentinel &&
                      stop.position == static_cast<std::int64_t>(header.size()) +
                                           old_stop.position - words_begin,
                  "the old sentinel moved");
            break;
        case quorl::StreamEnd::NoSentinel:
        case quorl::StreamEnd::CutRecord:
            // Only the stray bytes of a cut word, or an incomplete command, are gone.
            check(static_cast<std::int64_t>(kept) == old_stop.position - words_begin,
                  "not cut where the last whole record ends");
            check(ends_at_appended_sentinel, "the appended sentinel is not found");
            break;
        case quorl::StreamEnd::UnknownCommand:
        case quorl::StreamEnd::ReadError:
            // An unknown command stops the new file too; an offset that no seek reaches leaves
            // no words at all.
            check(stop.end == quorl::StreamEnd::UnknownCommand ||
                      (kept == 0 && ends_at_appended_sentinel),
                  "stopped elsewhere");
            break;
    }
    return 0;
}
