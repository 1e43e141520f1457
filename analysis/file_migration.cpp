#include "analysis/file_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "core/byte_order.h"
#include "core/tick_format.h"
#include "core/log.h"

namespace quorl {

namespace {

constexpr long kReadChunk = 4096;
// The last position a seek can name.
constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<long>::max());

// Reads a whole field at `position`; false when the seek fails or the bytes do not all arrive.
bool read_at(AbstractIO& file, long position, void* out, long size) {
    return !file.seek(position) && read_fully(file, out, size) == size;
}

// Reads a u16 length and that many bytes from the current position.
bool read_name(AbstractIO& file, std::string& name) {
    std::uint16_t length = 0;
    if (read_fully(file, &length, sizeof length) != sizeof length) {
        return false;
    }
    name.resize(length);
    return read_fully(file, name.data(), length) == length;
}

// Appends every byte from `position` to the end of the file; false on a read error, so that a
// stream cut short by a failing disk is never passed off as the whole recording. A position no
// file can reach contributes nothing.
bool append_rest(AbstractIO& file, std::uint64_t position, std::vector<std::uint8_t>& bytes) {
    const long size = file.size();
    if (position > kMaxPosition || (size >= 0 && position >= static_cast<std::uint64_t>(size))) {
        return true;
    }
    if (file.seek(static_cast<long>(position))) {
        return true;  // beyond what the file system allows: nothing can be there
    }
    if (size >= 0) {
        bytes.reserve(bytes.size() + static_cast<std::size_t>(size - static_cast<long>(position)) +
                      4);
    }
    for (;;) {
        const auto at = bytes.size();
        bytes.resize(at + kReadChunk);
        const long n = file.read(bytes.data() + at, kReadChunk);
        bytes.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

// How many bytes of a word stream to keep in front of the appended sentinel. A stream that the
// writer's death cut short ends with a partial word or a command without its whole payload;
// behind them the sentinel would sit off the word boundary or be swallowed as payload (a bogus
// tick at a garbage time, and still no sentinel), so the stream is cut back to the end of its last
// complete word or command. A stream that ended by itself (sentinel or unknown command) is kept up
// to its last whole word: nothing behind its end is read as words.
std::size_t complete_length(const std::uint8_t* words, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 4) {
        const Record record = decode_record(words + at, size - at);
        if (record.kind == RecordKind::EndOfStream || record.kind == RecordKind::Unknown) {
            return size / 4 * 4;  // the stream ended
        }
        if (record.size == 0) {
            return at;
        }
        at += record.size;
    }
    return at;
}

void append_word(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The major version of the file at `path`, 0 when it cannot be read.
std::uint16_t major_of(const std::string& path) {
    File file(path);
    std::uint16_t major = 0;
    if (file.open(access::Read) || read_fully(file, &major, sizeof major) != sizeof major) {
        return 0;
    }
    return major;
}

// Writes until everything is out or a call makes no progress; a regular file takes at most
// about 2 GiB per call, which must not make a large recording unmigratable. Returns the bytes
// written, or the failing call's -1 when nothing was.
long write_all(AbstractIO& file, const std::vector<std::uint8_t>& bytes) {
    const long size = static_cast<long>(bytes.size());
    long total = 0;
    while (total < size) {
        const long n = file.write(bytes.data() + total, size - total);
        if (n <= 0) {
            return total > 0 ? total : n;
        }
        total += n;
    }
    return total;
}

// Makes the rename itself durable; the file is replaced either way, so failures only cost
// durability and are not reported.
void sync_folder_of(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    File directory(folder.empty() ? "." : folder);
    if (!directory.open(access::Read)) {
        directory.sync();
    }
}

}  // namespace

std::vector<std::uint8_t> migrate_v1(AbstractIO& file) {
    std::uint16_t major = 0;
    if (!read_at(file, header::kMajor, &major, sizeof major) || major >= 2) {
        return {};
    }
    std::uint64_t offset = 0;
    if (!read_at(file, header::kOffset, &offset, sizeof offset)) {
        return {};
    }
    std::string process;
    std::string thread;
    if (file.seek(header::kProcessLength) || !read_name(file, process) ||
        !read_name(file, thread)) {
        return {};
    }
    TickTag tag{};
    std::int64_t start = 0;
    if (!read_at(file, header::kTag, tag.data(), static_cast<long>(tag.size())) ||
        read_fully(file, &start, sizeof start) != sizeof start) {
        return {};
    }

    // The new header comes with its own preamble; the old preamble is not carried over.
    std::vector<std::uint8_t> bytes =
        build_tick_header(tag, std::chrono::nanoseconds{start}, process, thread);
    const std::size_t words_begin = bytes.size();
    // offset + 8 would wrap for the largest offsets, which then would read the whole file.
    if (offset <= kMaxPosition - header::kPreambleSize &&
        !append_rest(file, offset + header::kPreambleSize, bytes)) {
        return {};
    }
    bytes.resize(words_begin +
                 complete_length(bytes.data() + words_begin, bytes.size() - words_begin));
    append_word(bytes, word::kEndOfStream);
    return bytes;
}

Status migrate_file(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    mode_t permissions = 0600;
    {
        File file(path);
        if (const std::error_code error = file.open(access::Read)) {
            log_message("[Metadata] Cannot open %s for migration\n", path.c_str());
            return Status::failure("cannot open " + path, error);
        }
        struct stat status {};
        if (::fstat(file.fd(), &status) == 0) {
            permissions = status.st_mode & 07777;
        }
        bytes = migrate_v1(file);
    }
    if (bytes.empty()) {
        // Someone may have converted it since it was listed.
        if (major_of(path) > 1) {
            return {};
        }
        return Status::failure(path + " is not a complete tick file of an older format");
    }

    const std::string temp = path + ".migrate.tmp";
    File out(temp);
    if (const std::error_code error = out.open(access::Write | access::Truncate)) {
        log_message("[Metadata] Cannot open temp %s for migration\n", temp.c_str());
        return Status::failure("cannot open " + temp, error);
    }
    // The converted file replaces the original, so it keeps who may read it.
    ::fchmod(out.fd(), permissions);
    const long written = write_all(out, bytes);
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
        // A write that took part of the bytes and then made no progress leaves no errno of its own.
        const std::error_code cause = from_errno(written < 0 ? errno : EIO);
        log_message("[Metadata] Short write during migration (%ld / %zu)\n", written, bytes.size());
        out.close();
        ::unlink(temp.c_str());
        return Status::failure("cannot write " + temp, cause);
    }
    // Renaming a copy that may not be on disk over the original could lose the recording in a
    // power failure, so a failed sync keeps the original.
    std::error_code error = out.sync();
    const std::error_code closed = out.close();
    if (!error) {
        error = closed;
    }
    if (error) {
        log_message("[Metadata] Sync failed during migration: %s\n", error.message().c_str());
        ::unlink(temp.c_str());
        return Status::failure("cannot sync " + temp, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::error_code cause = from_errno(errno);
        log_message("[Metadata] Rename failed during migration: %s\n", cause.message().c_str());
        ::unlink(temp.c_str());
        return Status::failure("cannot rename " + temp + " to " + path, cause);
    }
    sync_folder_of(path);
    return {};
}

std::optional<std::int64_t> sentinel_repair_position(std::uint64_t offset,
                                                     std::int64_t stream_end) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                     header::kPreambleSize) {
        return std::nullopt;
    }
    const auto words_begin = static_cast<std::int64_t>(offset + header::kPreambleSize);
    if (stream_end <= words_begin) {
        return words_begin;
    }
    return words_begin + (stream_end - words_begin) / 4 * 4;
}

std::error_code write_sentinel(AbstractIO& file, std::int64_t position) {
    if (position < 0 || position > std::numeric_limits<long>::max() -
                                       static_cast<std::int64_t>(sizeof(std::uint32_t))) {
        return from_errno(EINVAL);
    }
    if (std::error_code error = file.seek(static_cast<long>(position))) {
        return error;
    }
    const std::uint32_t sentinel = word::kEndOfStream;
    const long written = file.write(&sentinel, sizeof sentinel);
    if (written != static_cast<long>(sizeof sentinel)) {
        return from_errno(written < 0 ? errno : EIO);
    }
    return file.truncate(static_cast<long>(position + static_cast<std::int64_t>(sizeof sentinel)));
}

}  // namespace quorl
