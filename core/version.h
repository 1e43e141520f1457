#pragma once

namespace quorl {

// The release of quorl this library belongs to ("0.1.0"): what both programs' --version, the
// Python module's __version__ and the installed CMake package say.
const char* version();

}  // namespace quorl
