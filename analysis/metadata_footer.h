#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "core/file.h"
#include "core/parser.h"

namespace quorl {

// What a user sets per curve and the viewer keeps in a tick file's footer, behind the
// end-of-stream sentinel.
struct CurveMetadata {
    std::string display_name;  // empty: the recording's own name is shown
    bool visible = true;       // shown when the file is opened
    std::int32_t display_weight = 0;  // curves are ordered by it, ascending
};

// Where a file's footer goes, from its header as the parser read it.
struct FooterPlace {
    std::int64_t sentinel_position = 0;  // positive: file position of the sentinel word
    std::size_t process_length = 0;      // the header's name lengths locate its footer offset
    std::size_t thread_length = 0;
};

namespace footer {
inline constexpr std::uint16_t kDisplayName = 1;
inline constexpr std::uint16_t kVisible = 2;
inline constexpr std::uint16_t kDisplayWeight = 3;
// A payload larger than this is taken for corruption.
inline constexpr std::uint32_t kPayloadCap = 0x10000;
}  // namespace footer

// Writes `metadata` as the footer right behind the sentinel, cuts the file there, points the
// header's footer offset at it and syncs. `file` (any endpoint that can seek, truncate and
// sync: a file, or memory in tests) must be open for reading and writing. A file
// without a positive sentinel position is left alone (EINVAL): repair it first. Returns the
// first failure of a step, so a save is never reported done when it was not.
std::error_code write_metadata(AbstractIO& file, const FooterPlace& place, const CurveMetadata& metadata);

// Reads the footer of a file whose samples are loaded and whose footer offset is positive into
// the parser's display name, visibility and weight. Problems are printed; what was read before
// them stays.
void read_metadata(Parser& parser);

// The same for any endpoint: reads the footer at `footer_offset` into `metadata` and hands each
// problem to `note` as one line (without its newline), for callers whose standard output is
// not for messages.
void read_metadata(AbstractIO& io, std::int64_t footer_offset, CurveMetadata& metadata,
                   const std::function<void(const std::string&)>& note);

}  // namespace quorl
