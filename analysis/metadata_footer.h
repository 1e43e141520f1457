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

namespace footer {
inline constexpr std::uint16_t kDisplayName = 1;
inline constexpr std::uint16_t kVisible = 2;
inline constexpr std::uint16_t kDisplayWeight = 3;
// A payload larger than this is taken for corruption.
inline constexpr std::uint32_t kPayloadCap = 0x10000;
}  // namespace footer

// Writes `metadata` as the footer right behind the sentinel at `sentinel_position`, cuts the
// file there, points the footer offset field of `header` at it and syncs. `file` (any endpoint
// that can seek, truncate and sync: a file, or memory in tests) must be open for reading and
// writing. A file without a positive sentinel position is left alone (EINVAL): repair it
// first. Returns the first failure of a step, so a save is never reported done when it was not.
std::error_code write_metadata(AbstractIO& file, const TickHeader& header,
                               std::int64_t sentinel_position, const CurveMetadata& metadata);

// The footer of a file whose header is loaded; the defaults when its header points to none.
// Problems are printed; what was read before them is kept, the rest has its default.
CurveMetadata read_metadata(Parser& parser);

// The same for any endpoint: the footer at `footer_offset`, each problem handed to `note` as
// one line (without its newline), for callers whose standard output is not for messages.
CurveMetadata read_metadata(AbstractIO& io, std::int64_t footer_offset,
                            const std::function<void(const std::string&)>& note);

}  // namespace quorl
