#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/tick_format.h"
#include "analysis/metadata_footer.h"

namespace quorl {

// Where a loaded file's stream ends, which decides what saving its metadata may do.
struct StreamEnding {
    enum class Kind : std::uint8_t {
        Sentinel,  // ended cleanly: the footer goes right behind the sentinel word
        Unended,  // the data ends without sentinel: a repair appends one behind the last whole word
        CutCommand,  // the data ends inside a command (its writer died mid-write): a repair ends
                     // the stream before that command
        Unreadable,  // stopped at an unknown command or a failed read: nothing a reader would
                     // find can be stored behind it
    };
    Kind kind = Kind::Unreadable;
    // Sentinel: the sentinel word's position. Unended: the length of the data. CutCommand: the
    // cut command word's position. Unreadable: where reading stopped.
    std::int64_t position = 0;

    // The stream has no sentinel yet but can be given one (see `repair_position`).
    bool repairable() const { return kind == Kind::Unended || kind == Kind::CutCommand; }
    // Where a repair ends the stream of a file with `header`: behind its last complete word, or
    // before a command cut off by its writer's death; none when the header locates no stream.
    // Only for a `repairable` ending.
    std::optional<std::int64_t> repair_position(const TickHeader& header) const;
};

// How a stream that stopped as `stop` says, in a file of `file_size` bytes, ends for saving.
StreamEnding stream_ending(const StreamStop& stop, std::int64_t file_size);

// A file's identity, size and modification time: what tells that someone wrote to it, or put
// another file in its place, since it was read.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;  // since the epoch

    bool operator==(const FileStamp&) const = default;
    // Modified less than `kQuietTime` before `now`.
    bool recently_modified(std::chrono::system_clock::time_point now) const;
};

// A stream without sentinel that changed this recently may still have a writer: it is not
// repaired, since its writer would keep appending behind the sentinel.
inline constexpr std::chrono::seconds kQuietTime{5};

// The stamp of an open file or of the file at a path; the error keeps the system's errno.
std::error_code stamp_of(int fd, FileStamp& stamp);
std::error_code stamp_of(const std::string& path, FileStamp& stamp);

// A tick file as it was last read: its header, how its stream ends, and the file's stamp
// taken before the read.
struct FileReading {
    TickHeader header;
    StreamEnding ending;
    FileStamp stamp;
};

// Reads the header and the whole word stream of the file at `path` afresh, so that its stream
// end and footer offset describe the file as it is now. `settled` tells whether the file was
// the same after the read (false: someone is writing it).
std::error_code reread_file(const std::string& path, FileReading& reading, bool& settled);

}  // namespace quorl
