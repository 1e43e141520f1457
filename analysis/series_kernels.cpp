#include "analysis/series_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/tick_format.h"

namespace quorl::kernels {

namespace {

// Whether this processor runs the AVX2 versions: asked once, on first use.
bool has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

// Wrapping arithmetic: a damaged stream may hold any times.
inline std::int64_t difference(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

namespace {

// The loop of min_max; inlined into both versions, which the compiler vectorizes each for its
// target.
[[gnu::always_inline]] inline void min_max_loop(const std::int64_t* values, std::size_t count,
                                                std::int64_t& low, std::int64_t& high) {
    // Four running pairs, so that without vectors the compares do not wait on each other.
    std::int64_t lows[4] = {values[0], values[0], values[0], values[0]};
    std::int64_t highs[4] = {values[0], values[0], values[0], values[0]};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            lows[j] = values[i + j] < lows[j] ? values[i + j] : lows[j];
            highs[j] = values[i + j] > highs[j] ? values[i + j] : highs[j];
        }
    }
    for (; i < count; ++i) {
        lows[0] = values[i] < lows[0] ? values[i] : lows[0];
        highs[0] = values[i] > highs[0] ? values[i] : highs[0];
    }
    low = std::min(std::min(lows[0], lows[1]), std::min(lows[2], lows[3]));
    high = std::max(std::max(highs[0], highs[1]), std::max(highs[2], highs[3]));
}

__attribute__((target("avx2"))) void min_max_avx2(const std::int64_t* values, std::size_t count,
                                                  std::int64_t& low, std::int64_t& high) {
    min_max_loop(values, count, low, high);
}

void min_max_plain(const std::int64_t* values, std::size_t count, std::int64_t& low,
                   std::int64_t& high) {
    min_max_loop(values, count, low, high);
}

[[gnu::always_inline]] inline std::uint64_t count_above_loop(const std::int64_t* values,
                                                             std::size_t count,
                                                             std::int64_t limit) {
    std::uint64_t above = 0;
    for (std::size_t i = 0; i < count; ++i) {
        above += values[i] > limit ? 1 : 0;
    }
    return above;
}

__attribute__((target("avx2"))) std::uint64_t count_above_avx2(const std::int64_t* values,
                                                               std::size_t count,
                                                               std::int64_t limit) {
    return count_above_loop(values, count, limit);
}

std::uint64_t count_above_plain(const std::int64_t* values, std::size_t count, std::int64_t limit) {
    return count_above_loop(values, count, limit);
}

}  // namespace

void min_max(const std::int64_t* values, std::size_t count, std::int64_t& low, std::int64_t& high) {
    (has_avx2() ? min_max_avx2 : min_max_plain)(values, count, low, high);
}

std::uint64_t count_above(const std::int64_t* values, std::size_t count, std::int64_t limit) {
    return (has_avx2() ? count_above_avx2 : count_above_plain)(values, count, limit);
}

namespace {

void extremes_and_sums_rest(const std::int64_t* values, std::size_t i, std::size_t count,
                            std::int64_t pivot, std::int64_t& low, std::int64_t& high,
                            std::int64_t& sum, std::uint64_t& squares) {
    for (; i < count; ++i) {
        const std::int64_t value = values[i];
        low = value < low ? value : low;
        high = value > high ? value : high;
        const std::int64_t distance = difference(value, pivot);
        sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) +
                                        static_cast<std::uint64_t>(distance));
        const auto narrow = static_cast<std::int64_t>(static_cast<std::int32_t>(distance));
        squares += static_cast<std::uint64_t>(narrow * narrow);
    }
}

__attribute__((target("avx2"))) std::int64_t horizontal(__m256i v, bool greatest) {
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return greatest ? std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]))
                    : std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
}

__attribute__((target("avx2"))) std::uint64_t horizontal_sum(__m256i v) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

__attribute__((target("avx2"))) void extremes_and_sums_avx2(const std::int64_t* values,
                                                            std::size_t count, std::int64_t pivot,
                                                            std::int64_t& low, std::int64_t& high,
                                                            std::int64_t& sum,
                                                            std::uint64_t& squares) {
    __m256i lo = _mm256_set1_epi64x(values[0]);
    __m256i hi = lo;
    __m256i s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256();
    const __m256i center = _mm256_set1_epi64x(pivot);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        lo = _mm256_blendv_epi8(lo, v, _mm256_cmpgt_epi64(lo, v));
        hi = _mm256_blendv_epi8(hi, v, _mm256_cmpgt_epi64(v, hi));
        const __m256i d = _mm256_sub_epi64(v, center);
        s1 = _mm256_add_epi64(s1, d);
        s2 = _mm256_add_epi64(s2, _mm256_mul_epi32(d, d));  // the low 32 bits, signed: d as int32
    }
    low = horizontal(lo, false);
    high = horizontal(hi, true);
    sum = static_cast<std::int64_t>(horizontal_sum(s1));
    squares = horizontal_sum(s2);
    extremes_and_sums_rest(values, i, count, pivot, low, high, sum, squares);
}

void extremes_and_sums_plain(const std::int64_t* values, std::size_t count, std::int64_t pivot,
                             std::int64_t& low, std::int64_t& high, std::int64_t& sum,
                             std::uint64_t& squares) {
    low = values[0];
    high = values[0];
    sum = 0;
    squares = 0;
    extremes_and_sums_rest(values, 0, count, pivot, low, high, sum, squares);
}

}  // namespace

void extremes_and_sums(const std::int64_t* values, std::size_t count, std::int64_t pivot,
                       std::int64_t& low, std::int64_t& high, std::int64_t& sum,
                       std::uint64_t& squares) {
    (has_avx2() ? extremes_and_sums_avx2 : extremes_and_sums_plain)(values, count, pivot, low, high,
                                                                    sum, squares);
}

namespace {

// The words from `i` on, one by one, up to the first command word.
std::size_t decode_rest(const std::uint8_t* bytes, std::size_t i, std::size_t count,
                        std::uint64_t base, std::int64_t* times) {
    for (; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i * sizeof word, sizeof word);
        if (word::record_kind(word) != RecordKind::Sample) {
            break;
        }
        times[i] = static_cast<std::int64_t>(base + word);
    }
    return i;
}

// Eight words per step while none of them is a command. The command bit is each word's top
// bit, so one sign mask tells whether any of the eight is a command.
__attribute__((target("avx2"))) std::size_t decode_samples_avx2(const std::uint8_t* bytes,
                                                                std::size_t count,
                                                                std::int64_t reference,
                                                                std::int64_t* times) {
    static_assert(word::kCommandBit == 0x80000000u,
                  "the sign bit of a 32-bit lane is the command bit");
    const __m256i base = _mm256_set1_epi64x(reference);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i words =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i * sizeof(std::uint32_t)));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(words)) != 0) {
            break;
        }
        const __m256i low = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(words));
        const __m256i high = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(words, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i), _mm256_add_epi64(low, base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i + 4),
                            _mm256_add_epi64(high, base));
    }
    return decode_rest(bytes, i, count, static_cast<std::uint64_t>(reference), times);
}

std::size_t decode_samples_plain(const std::uint8_t* bytes, std::size_t count,
                                 std::int64_t reference, std::int64_t* times) {
    const auto base = static_cast<std::uint64_t>(reference);
    // The command bits of eight words tested at once, two words per 64-bit load.
    constexpr std::uint64_t kCommandBits =
        (std::uint64_t{word::kCommandBit} << 32) | word::kCommandBit;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint8_t* block = bytes + i * sizeof(std::uint32_t);
        std::uint64_t pairs[4];
        std::memcpy(pairs, block, sizeof pairs);
        if (((pairs[0] | pairs[1] | pairs[2] | pairs[3]) & kCommandBits) != 0) {
            break;
        }
        for (std::size_t j = 0; j < 8; ++j) {
            std::uint32_t word;
            std::memcpy(&word, block + j * sizeof word, sizeof word);
            times[i + j] = static_cast<std::int64_t>(base + word);
        }
    }
    return decode_rest(bytes, i, count, base, times);
}

}  // namespace

std::size_t decode_samples(const std::uint8_t* bytes, std::size_t count, std::int64_t reference,
                           std::int64_t* times) {
    return (has_avx2() ? decode_samples_avx2 : decode_samples_plain)(bytes, count, reference,
                                                                     times);
}

namespace {

void split_rest(const std::int64_t* ticks, std::size_t c, std::size_t cycles, std::int64_t previous,
                std::int64_t* starts, std::int64_t* jitter, std::int64_t* up) {
    for (; c < cycles; ++c) {
        starts[c] = ticks[2 * c];
        jitter[c] = difference(ticks[2 * c], c > 0 ? ticks[2 * c - 2] : previous);
        up[c] = difference(ticks[2 * c + 1], ticks[2 * c]);
    }
}

// Four cycles per step: their starts and ends pulled apart from the interleaved ticks, the
// jitter against the starts moved one place on.
__attribute__((target("avx2"))) void split_cycles_avx2(const std::int64_t* ticks,
                                                       std::size_t cycles, std::int64_t previous,
                                                       std::int64_t* starts, std::int64_t* jitter,
                                                       std::int64_t* up) {
    __m256i last = _mm256_set1_epi64x(previous);  // lane 3: the start before the next four
    std::size_t c = 0;
    for (; c + 4 <= cycles; c += 4) {
        const __m256i a =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ticks + 2 * c));  // s0 e0 s1 e1
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ticks + 2 * c + 4));  // s2 e2 s3 e3
        // unpack: s0 s2 s1 s3 / e0 e2 e1 e3, then into order.
        const __m256i start =
            _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i end =
            _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        // The previous starts: the last of the step before, then s0 s1 s2.
        const __m256i rotated =
            _mm256_permute4x64_epi64(start, _MM_SHUFFLE(2, 1, 0, 3));  // s3 s0 s1 s2
        const __m256i before = _mm256_blend_epi32(
            rotated, _mm256_permute4x64_epi64(last, _MM_SHUFFLE(3, 3, 3, 3)), 0x03);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(starts + c), start);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(jitter + c),
                            _mm256_sub_epi64(start, before));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(up + c), _mm256_sub_epi64(end, start));
        last = start;
    }
    split_rest(ticks, c, cycles, c > 0 ? starts[c - 1] : previous, starts, jitter, up);
}

void split_cycles_plain(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                        std::int64_t* starts, std::int64_t* jitter, std::int64_t* up) {
    split_rest(ticks, 0, cycles, previous, starts, jitter, up);
}

}  // namespace

void split_cycles(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                  std::int64_t* starts, std::int64_t* jitter, std::int64_t* up) {
    (has_avx2() ? split_cycles_avx2 : split_cycles_plain)(ticks, cycles, previous, starts, jitter,
                                                          up);
}

namespace {

void two_run_indexes_rest(const std::int64_t* values, std::size_t i, std::size_t count,
                          unsigned low_shift, std::uint64_t low_base, std::uint64_t high_base,
                          unsigned high_bit, bool two_runs, std::uint32_t* indexes) {
    const unsigned high_shift = low_shift + 1;
    const std::uint64_t high_mask = two_runs ? 1 : 0;
    for (; i < count; ++i) {
        const auto magnitude = static_cast<std::uint64_t>(values[i]);
        const std::uint64_t low = low_base + (magnitude >> low_shift);
        const std::uint64_t high = high_base + (magnitude >> high_shift);
        const std::uint64_t in_high = (magnitude >> high_bit) & high_mask;
        indexes[i] = static_cast<std::uint32_t>(low + ((high - low) & (0 - in_high)));
    }
}

__attribute__((target("avx2"))) void two_run_indexes_avx2(
    const std::int64_t* values, std::size_t count, unsigned low_shift, std::uint64_t low_base,
    std::uint64_t high_base, unsigned high_bit, bool two_runs, std::uint32_t* indexes) {
    const __m128i low_count = _mm_cvtsi32_si128(static_cast<int>(low_shift));
    const __m128i high_count = _mm_cvtsi32_si128(static_cast<int>(low_shift + 1));
    const __m128i bit_count = _mm_cvtsi32_si128(static_cast<int>(high_bit));
    const __m256i low_start = _mm256_set1_epi64x(static_cast<std::int64_t>(low_base));
    const __m256i high_start = _mm256_set1_epi64x(static_cast<std::int64_t>(high_base));
    const __m256i mask = _mm256_set1_epi64x(two_runs ? 1 : 0);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even_lanes = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i low = _mm256_add_epi64(low_start, _mm256_srl_epi64(v, low_count));
        const __m256i high = _mm256_add_epi64(high_start, _mm256_srl_epi64(v, high_count));
        const __m256i in_high =
            _mm256_sub_epi64(zero, _mm256_and_si256(_mm256_srl_epi64(v, bit_count), mask));
        const __m256i index = _mm256_blendv_epi8(low, high, in_high);
        // The low halves of the four 64-bit indexes, side by side.
        const __m256i packed = _mm256_permutevar8x32_epi32(index, even_lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(indexes + i), _mm256_castsi256_si128(packed));
    }
    two_run_indexes_rest(values, i, count, low_shift, low_base, high_base, high_bit, two_runs,
                         indexes);
}

void two_run_indexes_plain(const std::int64_t* values, std::size_t count, unsigned low_shift,
                           std::uint64_t low_base, std::uint64_t high_base, unsigned high_bit,
                           bool two_runs, std::uint32_t* indexes) {
    two_run_indexes_rest(values, 0, count, low_shift, low_base, high_base, high_bit, two_runs,
                         indexes);
}

}  // namespace

void two_run_indexes(const std::int64_t* values, std::size_t count, unsigned low_shift,
                     std::uint64_t low_base, std::uint64_t high_base, unsigned high_bit,
                     bool two_runs, std::uint32_t* indexes) {
    (has_avx2() ? two_run_indexes_avx2 : two_run_indexes_plain)(
        values, count, low_shift, low_base, high_base, high_bit, two_runs, indexes);
}

}  // namespace quorl::kernels
