#pragma once

// Little-endian loads and wrapping time arithmetic for code that decodes received streams.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorl {

static_assert(std::endian::native == std::endian::little,
              "streams are decoded by copying their bytes into native integers");

// The value stored at `p`, which need not be aligned.
template <typename T>
T load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Times from a stream wrap instead of overflowing: a damaged or hostile stream may hold any
// 64-bit value, and its times are then wrong but never undefined behaviour.
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace quorl
