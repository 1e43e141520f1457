#include "output_file.h"

#include <cerrno>

#include "tick_format.h"

namespace quorl {

namespace {
// Leaves room within NAME_MAX (255) for the timestamp, both names, a capture's "_<secs>s", a
// duplicate suffix and the extension.
constexpr std::size_t kNamePartLimit = 96;
constexpr int kMaxSuffix = 9999;
}  // namespace

std::string file_name_part(std::string_view name) {
    std::string part(clip_utf8(name, kNamePartLimit));
    for (auto& c : part) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    return part;
}

NewOutputFile create_output_file(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_extension ? path.substr(0, dot) : path;
    const std::string extension = has_extension ? path.substr(dot) : std::string();

    NewOutputFile result;
    for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
        result.path = suffix == 1 ? path : stem + "_" + std::to_string(suffix) + extension;
        result.file = std::make_unique<File>(result.path);
        // Exclusive creation makes "does it exist" and "create it" one step.
        result.error = result.file->open(access::Write | access::Exclusive);
        if (result.error != std::errc::file_exists) {
            return result;
        }
    }
    return result;
}

}  // namespace quorl
