/*
 * Appends raw bytes, text, zero fill and fixed-width integers to one vector, so the order of the
 * chained calls is the byte layout, with no implicit padding.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quorl::testing {

// Builds expected byte sequences field by field, little-endian, to compare streams against.
class ByteBuilder {
public:
    ByteBuilder& raw(std::initializer_list<std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    ByteBuilder& raw(const std::vector<std::uint8_t>& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Adds neither a length nor a terminating NUL; a fixed-width field needs zeros() after it.
    ByteBuilder& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& zeros(std::size_t n) {
        bytes_.resize(bytes_.size() + n, 0);
        return *this;
    }
    // The parameter type sets the width: u16(1) appends two bytes although the literal is an int.
    ByteBuilder& u16(std::uint16_t v) { return put(v); }
    ByteBuilder& u32(std::uint32_t v) { return put(v); }
    ByteBuilder& i32(std::int32_t v) { return put(v); }
    ByteBuilder& i64(std::int64_t v) { return put(v); }
    ByteBuilder& u64(std::uint64_t v) { return put(v); }

    // The reference lives only as long as the builder, so copy it when chaining from a temporary.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    template <typename T>
    ByteBuilder& put(T v) {
        const auto at = bytes_.size();
        bytes_.resize(at + sizeof v);
        // Copies the host's byte order: on a little-endian machine u16(0x0102) appends 02 01.
        std::memcpy(bytes_.data() + at, &v, sizeof v);
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace quorl::testing
