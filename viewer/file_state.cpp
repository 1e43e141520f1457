#include "file_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/file.h"
#include "analysis/file_migration.h"

namespace quorl {

namespace {

FileStamp stamp_from(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                status.st_mtim.tv_nsec};
}

}  // namespace

std::int64_t HeaderCopy::repair_position() const {
    if (sentinel_position < 0) {
        return sentinel_repair_position(offset, -sentinel_position);
    }
    return cut_off_command_position;
}

HeaderCopy copy_header(const Parser& parser) {
    return {parser.major(),         parser.minor(),     parser.tag(),
            parser.start().count(), parser.process(),   parser.thread(),
            parser.footer_offset(), parser.sentinel_position(), parser.cut_off_command_position(),
            parser.offset(),        parser.preamble_value()};
}

bool FileStamp::recently_modified(std::chrono::system_clock::time_point now) const {
    const std::chrono::nanoseconds since_epoch = now.time_since_epoch();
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

std::error_code reread_header(const std::string& path, HeaderCopy& header, FileStamp& stamp,
                              bool& settled) {
    auto file = std::make_unique<File>(path);
    if (std::error_code error = file->open(access::Read)) {
        return error;
    }
    const int fd = file->fd();
    if (std::error_code error = stamp_of(fd, stamp)) {
        return error;
    }
    Parser parser(std::move(file));
    parser.load_header();
    parser.load_samples();
    FileStamp after;
    if (std::error_code error = stamp_of(fd, after)) {
        return error;
    }
    settled = after == stamp;
    header = copy_header(parser);
    return {};
}

}  // namespace quorl
