#include "parser.h"

#include <time.h>

#include <cinttypes>
#include <climits>
#include <cstring>

#include "byte_order.h"
#include "huge_pages.h"
#include "log.h"

namespace quorl {

namespace {

// Reads one little-endian value into `field`; a short read leaves `field` unchanged.
template <typename T>
bool read_field(AbstractIO& io, T& field) {
    T value;
    if (read_fully(io, &value, sizeof value) != sizeof value) {
        return false;
    }
    field = value;
    return true;
}

void read_name(AbstractIO& io, std::string& name) {
    std::uint16_t length = 0;  // a length that cannot be read counts as 0
    read_field(io, length);
    std::string bytes(length, '\0');
    if (read_fully(io, bytes.data(), length) == length) {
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

    // Makes `count` unread bytes available unless the data ends first.
    bool ensure(AbstractIO& io, std::size_t count) {
        while (available() < count) {
            if (refill(io) <= 0) {
                return false;
            }
        }
        return true;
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

void Parser::load_header() {
    AbstractIO& io = *io_;
    read_field(io, major_);
    read_field(io, minor_);
    if (io.seek(static_cast<long>(header::kOffset))) {
        return;  // nothing else can be read from the right place
    }
    read_field(io, offset_);
    read_field(io, tag_);
    read_field(io, start_);
    read_name(io, process_);
    read_name(io, thread_);
    if (major_ > 1) {
        read_field(io, footer_offset_);
    }
    name_ = process_ + "." + thread_ + " (" +
            format_iso_timestamp(std::chrono::nanoseconds{start_}) + ")";
}

bool Parser::load_samples() {
    AbstractIO& io = *io_;
    Window window;
    window.position = static_cast<std::int64_t>(offset_ + header::kPreambleSize);
    // An offset no file can reach (a damaged header) must not leave the reads wherever the
    // header ended: words from there would be taken for ticks.
    if (offset_ > static_cast<std::uint64_t>(INT64_MAX) - header::kPreambleSize ||
        io.seek(static_cast<long>(offset_))) {
        sentinel_position_ = kStoppedEarly;
        return false;
    }
    read_field(io, preamble_value_);
    if (io.seek(static_cast<long>(window.position))) {
        sentinel_position_ = kStoppedEarly;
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
    std::int64_t base = wrapping_sub(reference, start_);
    for (;;) {
        if (window.available() < sizeof(std::uint32_t)) {
            if (window.refill(io) <= 0) {
                sentinel_position_ = -(window.position + static_cast<std::int64_t>(window.size));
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
            sentinel_position_ = window.position + static_cast<std::int64_t>(window.at);
            break;
        }
        const std::size_t payload = word::payload_size(word);
        if (payload == 0) {
            log_message("Something wrong happened: command not recognized! (%08x)\n", word);
            sentinel_position_ = kStoppedEarly;
            break;
        }
        if (!window.ensure(io, sizeof word + payload)) {
            sentinel_position_ = kStoppedEarly;  // the payload was cut off
            cut_off_command_position_ = window.position + static_cast<std::int64_t>(window.at);
            break;
        }
        switch (word::record_kind(word)) {
            case RecordKind::Reference:
                reference = load<std::int64_t>(window.cursor() + sizeof word);
                base = wrapping_sub(reference, start_);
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

    if (samples_.empty()) {
        return false;
    }
    begin_ = samples_.front();
    end_ = samples_.back();
    return true;
}

void Parser::print_header() const {
    log_message("version: %u.%u\n", unsigned{major_}, unsigned{minor_});
    log_message("offset:  %" PRIu64 "\n", offset_);
    log_message("start:   %" PRId64 "\n", start_);
    log_message("process: %s\n", process_.c_str());
    log_message("thread:  %s\n", thread_.c_str());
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
