#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "file.h"

namespace quorl {

// A peer's process or thread name made fit for a file name: "/" and NUL become "_", so the
// name can never leave the folder or cut the path short, and it is clipped so that the
// whole file name stays within the file system's limit.
std::string file_name_part(std::string_view name);

// A new file at `path`, or, when something exists there already, at the same name with
// "_2", "_3" ... before the extension: an earlier recording is never overwritten. The file is
// open for writing (owner-only permissions) unless creating it failed; `path` then names the
// file that was tried and `error` says why.
struct NewOutputFile {
    std::unique_ptr<File> file;
    std::string path;
    std::error_code error;
};
NewOutputFile create_output_file(const std::string& path);

}  // namespace quorl
