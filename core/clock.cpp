#include "clock.h"

namespace quorl {

std::chrono::nanoseconds start_time() {
    // A function-local static is safe to call from other static initialisers; the global
    // below forces it to be taken at load time rather than at the first call.
    static const std::chrono::nanoseconds loaded = since_epoch();
    return loaded;
}

namespace {
[[maybe_unused]] const std::chrono::nanoseconds load_time = start_time();
}  // namespace

}  // namespace quorl
