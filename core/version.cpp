#include "version.h"

namespace quorl {

// The build gives the project's version, its only source.
const char* version() { return QUORL_VERSION; }

}  // namespace quorl
