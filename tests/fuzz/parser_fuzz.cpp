// The fuzz input is a tick file. The parser reads it twice, once as a file delivers it and once
// in small pieces, and both results must equal what a plain decoder of the format (below)
// makes of the same bytes; the sanitizers catch crashes, out-of-bounds reads and overflow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/parser.h"
#include "fuzz_endpoints.h"

namespace {

using quorl::Parser;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "parser_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

std::int64_t add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// What a parser should hold after load_header and load_samples, decoded straight from the
// bytes: a cursor walks the input the way sequential reads and lseek would move a file offset.
struct Expected {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint64_t offset = 0;
    quorl::TickTag tag{};
    std::int64_t start = 0;
    std::string process;
    std::string thread;
    std::int64_t footer_offset = 0;
    std::uint16_t preamble = 0;
    std::vector<std::int64_t> samples;
    // Where the words stop; a header whose offset no seek reaches stops before any word.
    quorl::StreamEnd end = quorl::StreamEnd::ReadError;
    std::int64_t position = 0;
    std::uint32_t word = 0;
};

class Decoder {
  public:
    Decoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    Expected decode() {
        Expected e;
        field(e.major);
        field(e.minor);
        seek(8);  // always within reach
        field(e.offset);
        field(e.tag);
        field(e.start);
        name(e.process);
        name(e.thread);
        if (e.major > 1) {
            field(e.footer_offset);
        }

        // An offset that no seek can reach ends the parse before any word is read.
        if (e.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 8 ||
            !seek(static_cast<long>(e.offset))) {
            return e;
        }
        field(e.preamble);
        const auto base_position = static_cast<std::int64_t>(e.offset + 8);
        if (!seek(static_cast<long>(base_position))) {
            return e;
        }
        words(e, base_position);
        return e;
    }

  private:
    // Takes up to `n` bytes; a field is assigned only when all of its bytes were there.
    std::size_t take(void* out, std::size_t n) {
        if (position_ >= size_) {
            return 0;
        }
        const std::size_t got = std::min(n, size_ - position_);
        std::memcpy(out, data_ + position_, got);
        position_ += got;
        return got;
    }
    template <typename T>
    void field(T& value) {
        T read;
        if (take(&read, sizeof read) == sizeof read) {
            std::memcpy(&value, &read, sizeof read);
        }
    }
    void name(std::string& text) {
        std::uint16_t length = 0;
        field(length);
        std::string bytes(length, '\0');
        if (take(bytes.data(), length) == length) {
            text = std::move(bytes);
        }
    }
    bool seek(long position) {
        if (position < 0 || position > quorl::fuzz::MemoryIO::kLargestFile) {
            return false;
        }
        position_ = static_cast<std::size_t>(position);
        return true;
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, data_ + at, sizeof v);
        return v;
    }
    std::int64_t i64(std::size_t at) const {
        std::int64_t v;
        std::memcpy(&v, data_ + at, sizeof v);
        return v;
    }

    void words(Expected& e, std::int64_t base_position) {
        const std::size_t first = position_;
        std::size_t at = first;
        std::int64_t reference = 0;
        const auto left = [&] { return at < size_ ? size_ - at : 0; };
        const auto here = [&] { return add(base_position, static_cast<std::int64_t>(at - first)); };
        for (;;) {
            e.position = here();
            if (left() < 4) {
                e.end = left() == 0 ? quorl::StreamEnd::NoSentinel : quorl::StreamEnd::CutRecord;
                return;
            }
            const std::uint32_t w = u32(at);
            if ((w & 0x80000000u) == 0) {
                e.samples.push_back(add(sub(reference, e.start), w));
                at += 4;
                continue;
            }
            if (w == 0x80000010u) {
                e.end = quorl::StreamEnd::Sentinel;
                return;
            }
            // Record sizes come from the format's one decoder; what is checked here is the
            // parser's windowing and tick arithmetic around it.
            const quorl::RecordKind kind = quorl::word::record_kind(w);
            const std::size_t payload = quorl::word::payload_size(kind);
            if (kind == quorl::RecordKind::Unknown) {
                e.end = quorl::StreamEnd::UnknownCommand;
                e.word = w;
                return;
            }
            if (left() < 4 + payload) {
                e.end = quorl::StreamEnd::CutRecord;
                return;
            }
            if (kind == quorl::RecordKind::Reference) {
                reference = i64(at + 4);
                e.samples.push_back(sub(reference, e.start));
            }
            at += 4 + payload;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

void check_parser(Parser& parser, const Expected& e) {
    const quorl::TickHeader& h = parser.header();
    check(h.major == e.major && h.minor == e.minor, "version differs");
    check(h.offset == e.offset, "offset differs");
    check(h.tag == e.tag, "tag differs");
    check(h.start == e.start, "start differs");
    check(h.process == e.process && h.thread == e.thread, "names differ");
    check(h.footer_offset == e.footer_offset, "footer offset differs");
    check(parser.preamble_value() == e.preamble, "preamble differs");
    check(parser.samples() == e.samples, "samples differ");
    const quorl::StreamStop& stop = parser.stream_stop();
    if (stop.end != e.end ||
        (e.end != quorl::StreamEnd::ReadError && stop.position != e.position)) {
        std::fprintf(stderr, "parser_fuzz: stream stops %s at %lld, expected %s at %lld\n",
                     quorl::stream_end_name(stop.end), static_cast<long long>(stop.position),
                     quorl::stream_end_name(e.end), static_cast<long long>(e.position));
        fail("stream end differs");
    }
    check(stop.word == e.word, "unknown command word differs");
    check(parser.ended_cleanly() == (e.end == quorl::StreamEnd::Sentinel), "clean end differs");
    const auto& s = e.samples;
    check(parser.begin() == (s.empty() ? -1 : s.front()), "begin differs");
    check(parser.end() == (s.empty() ? -1 : s.back()), "end differs");
    check(parser.name().rfind(e.process + "." + e.thread + " (", 0) == 0, "name differs");

    const auto diff = parser.generate_times_diff();
    check(diff.size() == (s.size() >= 3 ? (s.size() - 1) / 2 : 0), "jitter point count");
    double lo = Parser::kInitialMin;
    double hi = Parser::kInitialMax;
    for (std::size_t k = 0; k < diff.size(); ++k) {
        const std::size_t i = 2 * k + 2;
        const double y = static_cast<double>(sub(s[i], s[i - 2])) / 1e6;
        check(diff[k].x == static_cast<double>(s[i]) / 1e9 && diff[k].y == y, "jitter point");
        lo = lo > y ? y : lo;
        hi = hi < y ? y : hi;
    }
    check(parser.diff_min() == lo && parser.diff_max() == hi, "jitter extremes");

    const auto up = parser.generate_times_up();
    check(up.size() == s.size() / 2, "up-time point count");
    lo = Parser::kInitialMin;
    hi = Parser::kInitialMax;
    for (std::size_t k = 0; k < up.size(); ++k) {
        const std::size_t i = 2 * k + 1;
        const double y = static_cast<double>(sub(s[i], s[i - 1])) / 1e6;
        check(up[k].x == static_cast<double>(s[i - 1]) / 1e9 && up[k].y == y, "up-time point");
        lo = lo > y ? y : lo;
        hi = hi < y ? y : hi;
    }
    check(parser.up_min() == lo && parser.up_max() == hi, "up-time extremes");
}

void run(const std::uint8_t* data, std::size_t size, std::size_t max_read, const Expected& e) {
    Parser parser(std::make_unique<quorl::fuzz::MemoryIO>(data, size, max_read));
    parser.load_header();
    const bool loaded = parser.load_samples();
    if (loaded != !e.samples.empty()) {
        std::fprintf(stderr, "parser_fuzz: %zu samples, expected %zu\n", parser.samples().size(),
                     e.samples.size());
        fail("load_samples result");
    }
    parser.print_header();
    check_parser(parser, e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The header dump and the unknown-command message go to stdout; printing them for every
    // input would cost more than the parsing.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Expected expected = Decoder(data, size).decode();
    run(data, size, std::numeric_limits<std::size_t>::max(), expected);
    // Reads of 1 to 13 bytes put window refills and straddled payloads everywhere.
    run(data, size, 1 + size % 13, expected);
    return 0;
}
