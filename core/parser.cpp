#include "parser.h"

#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "byte_order.h"
#include "huge_pages.h"
#include "log.h"

namespace quorl {

namespace {

// Reads up to `size` bytes as read_fully does, keeping the cause of the first failed read (not
// the end of the data) in `error`.
long read_noting_error(AbstractIO& io, void* buffer, long size, std::error_code& error) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    long total = 0;
    while (total < size) {
        const long n = io.read(bytes + total, size - total);
        if (n < 0 && !error) {
            error = from_errno(errno);
        }
        if (n <= 0) {
            break;
        }
        total += n;
    }
    return total;
}

// Reads one little-endian value into `field`; a short read leaves `field` unchanged.
template <typename T>
bool read_field(AbstractIO& io, T& field, std::error_code& error) {
    T value;
    if (read_noting_error(io, &value, sizeof value, error) != sizeof value) {
        return false;
    }
    field = value;
    return true;
}

void read_name(AbstractIO& io, std::string& name, std::error_code& error) {
    std::uint16_t length = 0;  // a length that cannot be read counts as 0
    read_field(io, length, error);
    std::string bytes(length, '\0');
    if (read_noting_error(io, bytes.data(), length, error) == length) {
        name = std::move(bytes);
    }
}

// The parser's read window over the word stream: bytes [at, size) are unread, and
// `position` is the file position of byte 0.
struct Window {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[Parser::kWindowSize]};
    std::size_t size = 0;
    std::size_t at = 0;
    std::int64_t position = 0;

    std::size_t available() const { return size - at; }
    const std::uint8_t* cursor() const { return bytes.get() + at; }

    // Moves the unread bytes to the front, then reads once into the rest.
    long refill(AbstractIO& io) {
        if (at > 0) {
            std::memmove(bytes.get(), bytes.get() + at, size - at);
            position += static_cast<std::int64_t>(at);
            size -= at;
            at = 0;
        }
        const long n = io.read(bytes.get() + size, static_cast<long>(Parser::kWindowSize - size));
        if (n > 0) {
            size += static_cast<std::size_t>(n);
        }
        return n;
    }

    // Makes `count` unread bytes available unless the data ends first; the result of the
    // last read, as `read` gives it, so that a failure is not taken for the end of the data.
    long ensure(AbstractIO& io, std::size_t count) {
        while (available() < count) {
            const long n = refill(io);
            if (n <= 0) {
                return n;
            }
        }
        return 1;
    }
};

}  // namespace

std::string format_iso_timestamp(std::chrono::nanoseconds time) {
    const time_t seconds = static_cast<time_t>(time.count() / 1'000'000'000);
    struct tm calendar {};
    if (gmtime_r(&seconds, &calendar) == nullptr) {
        return {};
    }
    char text[17];
    if (std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &calendar) == 0) {
        return {};
    }
    return text;
}

Parser::Parser(std::unique_ptr<AbstractIO> io) : io_(std::move(io)) {}

std::error_code Parser::load_header() {
    AbstractIO& io = *io_;
    TickHeader& h = header_;
    std::error_code error;
    read_field(io, h.major, error);
    read_field(io, h.minor, error);
    if (const std::error_code seek_error = io.seek(static_cast<long>(header::kOffset))) {
        return error ? error : seek_error;  // nothing else can be read from the right place
    }
    read_field(io, h.offset, error);
    read_field(io, h.tag, error);
    read_field(io, h.start, error);
    read_name(io, h.process, error);
    read_name(io, h.thread, error);
    if (h.has_footer_field()) {
        read_field(io, h.footer_offset, error);
    }
    name_ = h.process + "." + h.thread + " (" +
            format_iso_timestamp(std::chrono::nanoseconds{h.start}) + ")";
    return error;
}

bool Parser::load_samples() {
    AbstractIO& io = *io_;
    const std::uint64_t offset = header_.offset;
    Window window;
    window.position = static_cast<std::int64_t>(offset + header::kPreambleSize);
    auto stop_at = [&](StreamEnd end, std::int64_t position, std::error_code error = {}) {
        stop_.end = end;
        stop_.position = position;
        stop_.error = error;
    };
    // An offset no file can reach (a damaged header) must not leave the reads wherever the
    // header ended: words from there would be taken for ticks.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - header::kPreambleSize) {
        stop_at(StreamEnd::ReadError, 0, from_errno(EINVAL));
        return false;
    }
    if (const std::error_code error = io.seek(static_cast<long>(offset))) {
        stop_at(StreamEnd::ReadError, static_cast<std::int64_t>(offset), error);
        return false;
    }
    std::error_code preamble_error;  // a failed read shows in the stream's reads that follow
    read_field(io, preamble_value_, preamble_error);
    if (const std::error_code error = io.seek(static_cast<long>(window.position))) {
        stop_at(StreamEnd::ReadError, window.position, error);
        return false;
    }

    // A tick takes at least 4 bytes of stream: sizing the samples once from the length saves
    // the copies and the page faults of growing them, most of the cost on long recordings.
    const long length = io.size();
    if (length > window.position) {
        samples_.reserve(samples_.size() + static_cast<std::size_t>(length - window.position) / sizeof(std::uint32_t));
        advise_huge_pages(samples_);
    }

    std::int64_t reference = 0;
    // Ticks are stored relative to the start; sample words add to this base.
    std::int64_t base = wrapping_sub(reference, header_.start);
    for (;;) {
        const std::int64_t at = window.position + static_cast<std::int64_t>(window.at);
        if (window.available() < sizeof(std::uint32_t)) {
            const long n = window.refill(io);
            if (n < 0) {
                stop_at(StreamEnd::ReadError,
                        window.position + static_cast<std::int64_t>(window.size),
                        from_errno(errno));
                break;
            }
            if (n == 0) {
                // Bytes of a word left over: its writer died while writing it.
                stop_at(window.available() == 0 ? StreamEnd::NoSentinel : StreamEnd::CutRecord, at);
                break;
            }
            continue;
        }
        const auto word = load<std::uint32_t>(window.cursor());
        if ((word & word::kCommandBit) == 0) {
            samples_.push_back(wrapping_add(base, word));
            window.at += sizeof word;
            continue;
        }
        if (word == word::kEndOfStream) {
            stop_at(StreamEnd::Sentinel, at);
            break;
        }
        const std::size_t payload = word::payload_size(word);
        if (payload == 0) {
            log_message("Something wrong happened: command not recognized! (%08x)\n", word);
            stop_at(StreamEnd::UnknownCommand, at);
            stop_.word = word;
            break;
        }
        if (const long n = window.ensure(io, sizeof word + payload); n <= 0) {
            // The window still holds the command word.
            if (n < 0) {
                stop_at(StreamEnd::ReadError,
                        window.position + static_cast<std::int64_t>(window.size),
                        from_errno(errno));
            } else {
                stop_at(StreamEnd::CutRecord,
                        window.position + static_cast<std::int64_t>(window.at));
            }
            break;
        }
        switch (word::record_kind(word)) {
            case RecordKind::Reference:
                reference = load<std::int64_t>(window.cursor() + sizeof word);
                base = wrapping_sub(reference, header_.start);
                samples_.push_back(base);
                break;
            case RecordKind::Period:
                period_ = std::chrono::nanoseconds{load<std::int64_t>(window.cursor() + sizeof word)};
                break;
            case RecordKind::Priority:
                priority_ = load<std::int32_t>(window.cursor() + sizeof word);
                break;
            case RecordKind::Threshold:
                threshold_ = std::chrono::nanoseconds{load<std::int64_t>(window.cursor() + sizeof word)};
                break;
            default:
                break;
        }
        window.at += sizeof word + payload;
    }
    stop_.reference = reference;

    if (samples_.empty()) {
        return false;
    }
    begin_ = samples_.front();
    end_ = samples_.back();
    return true;
}

void print_header(const TickHeader& header) {
    log_message("version: %u.%u\n", unsigned{header.major}, unsigned{header.minor});
    log_message("offset:  %" PRIu64 "\n", header.offset);
    log_message("start:   %" PRId64 "\n", header.start);
    log_message("process: %s\n", header.process.c_str());
    log_message("thread:  %s\n", header.thread.c_str());
}

namespace {

// One point per tick i = first, first + 2, ...: at the time of tick i - x_back, the time in ms
// from tick i - span to tick i. The extremes only ever widen.
std::vector<Point> derive_series(const std::vector<std::int64_t>& s, std::size_t first, std::size_t x_back,
                                 std::size_t span, double& min, double& max) {
    std::vector<Point> points;
    points.reserve(s.size() / 2);
    advise_huge_pages(points);
    for (std::size_t i = first; i < s.size(); i += 2) {
        const double y = static_cast<double>(wrapping_sub(s[i], s[i - span])) / 1e6;
        min = min > y ? y : min;
        max = max < y ? y : max;
        points.push_back({static_cast<double>(s[i - x_back]) / 1e9, y});
    }
    return points;
}

}  // namespace

std::vector<Point> Parser::generate_times_diff() {
    // At each cycle start after the first, the time since the previous start.
    return derive_series(samples_, 2, 0, 2, diff_min_, diff_max_);
}

std::vector<Point> Parser::generate_times_up() {
    // At each cycle start, the time to that cycle's end.
    return derive_series(samples_, 1, 1, 1, up_min_, up_max_);
}

}  // namespace quorl
