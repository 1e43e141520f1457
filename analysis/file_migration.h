#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/file.h"
#include "core/status.h"

namespace quorl {

// Converts an older-format ("v1", major 0 or 1) tick stream, on an endpoint open for reading
// that can seek and tell its size (a file, or memory in tests), into the bytes of
// a complete version-2.0 file: new header and preamble, the old word stream, the sentinel.
// A stream cut short keeps only its complete words: the stray bytes of a word or a command
// whose payload is incomplete are dropped, so that the sentinel sits on a word boundary and is
// read as the sentinel. An offset beyond the end of the file gives an empty word stream. Empty when the file
// is not older, a header read comes back short, or reading the word stream fails.
std::vector<std::uint8_t> migrate_v1(AbstractIO& file);

// Rewrites the file at `path` as version 2.0 through a temporary file next to it, synced and
// renamed over it; problems are printed with "[Metadata] ". Succeeds when the file at `path`
// is in version 2 afterwards (converted now, or by someone else meanwhile); otherwise says
// which step failed on which file, with the system's cause. On any failure the file at
// `path` stays as it was and the temporary file is gone (unless it could not be removed).
Status migrate_file(const std::string& path);

// Where the sentinel of a stream without one belongs, given the header's `offset` and the end
// of the stream: the end less the stray bytes of a word cut off mid-way, so that the sentinel
// sits on a word boundary. A stream end before the word stream's start (offset + 8) gives that
// start, so the sentinel never lands inside the header. None for an offset that cannot locate
// a stream.
std::optional<std::int64_t> sentinel_repair_position(std::uint64_t offset, std::int64_t stream_end);

// Writes the end-of-stream sentinel at `position` and cuts the file right behind it. Returns the
// first failing step's error. Does not sync: the footer written next (`write_metadata`) does.
std::error_code write_sentinel(AbstractIO& file, std::int64_t position);

}  // namespace quorl
