/*
 * Judges how a tick file's stream ends and whether the file changed around a read. reread_file
 * stamps the open file, parses it, stamps it again, and passes the parser's stop with the first
 * stamp's size to stream_ending. The resulting StreamEnding then gives the position at which a
 * repair may end the stream.
 */
#include "file_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "analysis/file_migration.h"
#include "core/file.h"
#include "core/parser.h"

namespace quorl {

namespace {

FileStamp stamp_from(const struct stat& status) {
    // Widened before multiplying, so seconds times 1'000'000'000 is computed in 64 bits; 2 s and 5
    // ns become 2'000'000'005.
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                status.st_mtim.tv_nsec};
}

}  // namespace

std::optional<std::int64_t> StreamEnding::repair_position(const TickHeader& header) const {
    // Here the position is the data's length, which may include stray bytes, so the cut is worked
    // out from the stream's offset.
    if (kind == Kind::Unended) {
        return sentinel_repair_position(header.offset, position);
    }
    return position;
}

StreamEnding stream_ending(const StreamStop& stop, std::int64_t file_size) {
    using Kind = StreamEnding::Kind;
    switch (stop.end) {
        case StreamEnd::Sentinel:
            return {Kind::Sentinel, stop.position};
        case StreamEnd::NoSentinel:
            return {Kind::Unended, stop.position};
        case StreamEnd::CutRecord:
            // More than a word left is a command whose payload was cut (its writer died between
            // the two); less is stray bytes behind the last whole record, which a repair cuts off.
            if (file_size - stop.position >= static_cast<std::int64_t>(sizeof(std::uint32_t))) {
                // Stopped at 100 in a file of 104 bytes: a whole word is left, so the position
                // stays 100.
                return {Kind::CutCommand, stop.position};
            }
            // With 102 bytes only two are left, and the position becomes 102, the file's length.
            return {Kind::Unended, file_size};
        case StreamEnd::UnknownCommand:
        case StreamEnd::ReadError:
            break;
    }
    return {Kind::Unreadable, stop.position};
}

bool FileStamp::recently_modified(std::chrono::system_clock::time_point now) const {
    const std::chrono::nanoseconds since_epoch = now.time_since_epoch();
    // A modification time ahead of `now` gives a negative age and counts as recent; an age of
    // exactly 5 s does not.
    return since_epoch.count() - modified_ns < std::chrono::nanoseconds(kQuietTime).count();
}

std::error_code stamp_of(int fd, FileStamp& stamp) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return from_errno(errno);
    }
    stamp = stamp_from(status);
    return {};
}

std::error_code stamp_of(const std::string& path, FileStamp& stamp) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return from_errno(errno);
    }
    stamp = stamp_from(status);
    return {};
}

std::error_code reread_file(const std::string& path, FileReading& reading, bool& settled) {
    auto file = std::make_unique<File>(path);
    if (std::error_code error = file->open(access::Read)) {
        return error;
    }
    // Taken before the move empties `file`; the second stamp relies on the parser keeping the file
    // open.
    const int fd = file->fd();
    if (std::error_code error = stamp_of(fd, reading.stamp)) {
        return error;
    }
    Parser parser(std::move(file));
    if (std::error_code error = parser.load_header()) {
        return error;
    }
    // A stream that stops early is no error here: stream_stop() carries the reason into the
    // ending.
    parser.load_samples();
    FileStamp after;
    if (std::error_code error = stamp_of(fd, after)) {
        return error;
    }
    settled = after == reading.stamp;
    reading.header = parser.header();
    reading.ending = stream_ending(parser.stream_stop(), reading.stamp.size);
    return {};
}

}  // namespace quorl
