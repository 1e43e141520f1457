#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/parser.h"
#include "core/tick_format.h"
#include "analysis/metadata_footer.h"

namespace quorl {

// A loaded file's header as the parser read it: what saving, repairing and the editor's
// labels need after the parser is gone.
struct HeaderCopy {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    TickTag tag{};
    std::int64_t start = 0;  // ns since the epoch
    std::string process;
    std::string thread;
    std::int64_t footer_offset = 0;
    // Positive: position of the sentinel. Negative: no sentinel; it belongs at minus this.
    // 0: the stream stopped at an unknown or cut-off command.
    std::int64_t sentinel_position = 0;
    // With sentinel position 0: where a command cut off by its writer's death starts, so the
    // stream can be ended there; 0 when the stream stopped at an unknown command.
    std::int64_t cut_off_command_position = 0;
    std::uint64_t offset = 0;
    std::uint16_t preamble_value = 0;

    FooterPlace footer_place() const { return {sentinel_position, process.size(), thread.size()}; }
    // The stream has no sentinel yet but can be given one (see `repair_position`).
    bool repairable() const {
        return sentinel_position < 0 || (sentinel_position == 0 && cut_off_command_position > 0);
    }
    // Where a repair ends the stream: behind its last complete word, or before a command cut
    // off by its writer's death. Only for a `repairable` header.
    std::int64_t repair_position() const;
};

// The header of a file that `parser` has read, fields and stream end alike.
HeaderCopy copy_header(const Parser& parser);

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

// Reads the header and the whole word stream of the file at `path` afresh, so that sentinel
// position and footer offset describe the file as it is now. `stamp` is taken before the read;
// `settled` tells whether the file was the same after it (false: someone is writing it).
std::error_code reread_header(const std::string& path, HeaderCopy& header, FileStamp& stamp,
                              bool& settled);

}  // namespace quorl
