/*
 * Does the bulk arithmetic on arrays of 64-bit times: turning sample words into times, splitting
 * alternating start and end ticks into cycles, and gathering extremes, sums, counts above two
 * limits and histogram buckets. The entry points choose an AVX-512, AVX2 or plain version by one
 * process-wide width. A vector version handles whole steps, then passes the remainder to a
 * narrower version or a scalar loop that continues from the same index. Times wrap modulo 2^64 in
 * every version, so that results do not depend on the width. cycle_figures joins splitting and
 * gathering in one call.
 */
#include "analysis/series_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "analysis/log_histogram.h"
#include "core/tick_format.h"

// GCC 12's AVX-512 intrinsics pass an undefined vector through their unmasked forms, which its
// own uninitialized-value warnings report inside the intrinsics' header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quorl::kernels {

namespace {

// AVX-512 is chosen only when both the foundation and the conflict detection sets are there,
// because the leading-zero count used for the buckets belongs to the latter. A processor with only
// the first falls back to AVX2. The init call matters if this runs before the program's
// constructors have.
Width detect_width() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd")) {
        return Width::Avx512;
    }
    return __builtin_cpu_supports("avx2") ? Width::Avx2 : Width::Plain;
}

// The versions this processor runs: asked once, on first use.
Width& active_width() {
    static Width width = detect_width();
    return width;
}

// The comparison relies on Width being ordered from Plain over Avx2 to Avx512, so a processor at
// the widest level also passes this test. The AVX-512 versions depend on that too, as some finish
// their remainder with AVX2 code.
bool has_avx2() {
    return active_width() >= Width::Avx2;
}

bool has_avx512() {
    return active_width() >= Width::Avx512;
}

// Wrapping arithmetic: a damaged stream may hold any times.
inline std::int64_t difference(std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined, unsigned arithmetic wraps: the smallest int64 less 1 comes out
    // as the largest.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

// Asks the processor again instead of reading the active width, so the answer is not changed by an
// earlier use_width.
Width supported_width() {
    return detect_width();
}

// A width the processor lacks is lowered to what it has, since running its instructions would end
// the program: Avx512 asked for on an AVX2 machine selects Avx2. The width is a plain variable
// read without a lock, so set it while no other thread is inside these functions.
void use_width(Width width) {
    active_width() = std::min(width, detect_width());
}

namespace {

// The loop of min_max; inlined into both versions, which the compiler vectorizes each for its
// target.
[[gnu::always_inline]] inline void min_max_loop(const std::int64_t* values, std::size_t count,
                                                std::int64_t& low, std::int64_t& high) {
    // Four running pairs, so that without vectors the compares do not wait on each other.
    std::int64_t lows[4] = {values[0], values[0], values[0], values[0]};
    std::int64_t highs[4] = {values[0], values[0], values[0], values[0]};
    std::size_t i = 0;
    // Ten values take two steps for indices 0 to 7; the loop after it folds 8 and 9 into the first
    // pair. Every pair started from values[0], so pairs that saw no value of their own do not
    // disturb the result.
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

}  // namespace

// Needs at least one value, because the running pairs start from values[0]. There is no AVX-512
// version: such processors run the AVX2 one.
void min_max(const std::int64_t* values, std::size_t count, std::int64_t& low, std::int64_t& high) {
    (has_avx2() ? min_max_avx2 : min_max_plain)(values, count, low, high);
}

namespace {

// The bucket of every value whose magnitude is below 2^52 (52 days in ns), four at a time,
// without a bit scan: the exponent of the magnitude as a double is its highest bit. Larger
// magnitudes leave bits at or above 2^52 in `beyond`, and the caller works those out again.
struct BucketLanes {
    // Compared with the values to get their sign masks, as AVX2 has no arithmetic right shift for
    // 64-bit lanes.
    __m256i zero;
    __m256i exact_mask;  // kExactLimit - 1, so that small magnitudes land in run 0
    __m256i two_52;      // the bits of 2^52 as a double
    __m256i run_bias;    // the exponent field of 2^kExactBits, less 1
    __m256i middle;      // kMagnitudeBuckets
    __m256i even_lanes;
};

// The constants are built once before a loop and passed to every buckets_of call in it. The field
// order of BucketLanes has to match this list, since it is initialised by position.
__attribute__((target("avx2"))) inline BucketLanes bucket_lanes() {
    return {_mm256_setzero_si256(),
            _mm256_set1_epi64x(LogHistogram::kExactLimit - 1),
            _mm256_set1_epi64x(0x4330000000000000),
            _mm256_set1_epi64x(1023 + LogHistogram::kExactBits - 1),
            _mm256_set1_epi64x(static_cast<std::int64_t>(LogHistogram::kMagnitudeBuckets)),
            _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)};
}

// Returns the four bucket numbers as 32-bit values and ORs the magnitudes into `beyond`. The
// numbers are valid only while any_beyond is false for it, so a caller must test it after its loop
// and, if it is set, redo the buckets.
__attribute__((target("avx2"))) inline __m128i buckets_of(__m256i v, const BucketLanes& k,
                                                          __m256i& beyond) {
    const __m256i sign = _mm256_cmpgt_epi64(k.zero, v);  // all ones for negative values
    // Flipping the bits and adding one negates the negative lanes and leaves the others: -5
    // becomes 4, then 5. The smallest int64 stays as the bit pattern of 2^63, which sets a bit in
    // `beyond`.
    const __m256i magnitude = _mm256_sub_epi64(_mm256_xor_si256(v, sign), sign);
    beyond = _mm256_or_si256(beyond, magnitude);
    // 2^52 + m as a double, less 2^52: m exactly, whose exponent field is 1023 + its top bit.
    const __m256i m = _mm256_or_si256(magnitude, k.exact_mask);
    const __m256d exact = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(m, k.two_52)),
                                        _mm256_castsi256_pd(k.two_52));
    // OR-ing in exact_mask keeps the top bit at kExactBits - 1 or higher, so the run is never
    // negative for magnitudes below 2^52. Larger ones spill into the exponent and give a
    // meaningless run; the variable shift below is still defined for any count, and the result is
    // replaced later.
    const __m256i run =
        _mm256_sub_epi64(_mm256_srli_epi64(_mm256_castpd_si256(exact), 52), k.run_bias);
    // Each run covers magnitudes of one top bit and drops as many low bits as its number. Taking
    // kExactBits as 11 for illustration, 5000 has top bit 12, so run 2, and its index is 2 * 1024
    // + (5000 >> 2) = 2048 + 1250 = 3298.
    const __m256i index =
        _mm256_add_epi64(_mm256_slli_epi64(run, 10), _mm256_srlv_epi64(magnitude, run));
    // XOR with the sign turns an index n of a negative value into -n - 1, which mirrors it below
    // the middle: 1 goes to middle + 1, -1 to middle - 2. Larger values thus never get a smaller
    // bucket number.
    const __m256i bucket = _mm256_add_epi64(k.middle, _mm256_xor_si256(index, sign));
    // The low halves of the four 64-bit buckets, side by side.
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bucket, k.even_lanes));
}
static_assert(LogHistogram::kSubBuckets == 1024, "a run of buckets starts at run << 10");

// Whether any magnitude OR-ed into `beyond` reaches 2^52.
__attribute__((target("avx2"))) inline bool any_beyond(__m256i beyond) {
    // The mask holds bits 52 to 63, and testz gives 1 when none of them is set in any lane.
    return !_mm256_testz_si256(beyond, _mm256_set1_epi64x(~((std::int64_t{1} << 52) - 1)));
}

// Serves both as the tail of the vector loops and, started at 0, to redo their work. It writes
// buckets[i] up to buckets[count - 1] and leaves the earlier ones alone.
void buckets_rest(const std::int64_t* values, std::size_t i, std::size_t count,
                  std::uint32_t* buckets) {
    for (; i < count; ++i) {
        buckets[i] = static_cast<std::uint32_t>(LogHistogram::index_of(values[i]));
    }
}

// Adds values[i] onwards to the figures already in `out`, so the caller must have filled `out`
// first: with the result of its vector loop, or with starting values when i is 0. `values` and
// `buckets` are indexed from the same origin.
void extremes_sums_and_buckets_rest(const std::int64_t* values, std::size_t i, std::size_t count,
                                    std::int64_t pivot, const Limits& limits, BatchFigures& out,
                                    std::uint32_t* buckets) {
    for (; i < count; ++i) {
        const std::int64_t value = values[i];
        // Strictly above: a value equal to the limit is not counted.
        out.above[0] += value > limits[0] ? 1 : 0;
        out.above[1] += value > limits[1] ? 1 : 0;
        out.low = value < out.low ? value : out.low;
        out.high = value > out.high ? value : out.high;
        const std::int64_t distance = difference(value, pivot);
        out.sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(out.sum) +
                                            static_cast<std::uint64_t>(distance));
        // Keeps only the low 32 bits, signed, to match the 32-bit multiply of the vector versions.
        // The square is exact only for distances within int32, about 2.1 s either side of the
        // pivot in ns; a distance of 2^32 + 3 counts as 9. The product is at most 2^62, so it
        // cannot overflow, while the total wraps modulo 2^64.
        const auto narrow = static_cast<std::int64_t>(static_cast<std::int32_t>(distance));
        out.squares += static_cast<std::uint64_t>(narrow * narrow);
        buckets[i] = static_cast<std::uint32_t>(LogHistogram::index_of(value));
    }
}

// Reduces the four lanes to their greatest or least signed value; the aligned store requires the
// 32-byte alignment of the array.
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

// Needs at least one value, since values[0] seeds the extremes. With fewer than four the loop does
// not run, and the scalar loop at the end does all the work on top of that seed.
__attribute__((target("avx2"))) void extremes_sums_and_buckets_avx2(
    const std::int64_t* values, std::size_t count, std::int64_t pivot, const Limits& limits,
    BatchFigures& out, std::uint32_t* buckets) {
    const BucketLanes k = bucket_lanes();
    const __m256i limit0 = _mm256_set1_epi64x(limits[0]);
    const __m256i limit1 = _mm256_set1_epi64x(limits[1]);
    __m256i above0 = _mm256_setzero_si256();  // less one per value above: compares give -1
    __m256i above1 = _mm256_setzero_si256();
    __m256i lo = _mm256_set1_epi64x(values[0]);
    __m256i hi = lo;
    __m256i s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256();
    __m256i beyond = _mm256_setzero_si256();
    const __m256i center = _mm256_set1_epi64x(pivot);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        // AVX2 has no 64-bit minimum or maximum, so each is a compare followed by a blend that
        // takes v where it is the new extreme.
        lo = _mm256_blendv_epi8(lo, v, _mm256_cmpgt_epi64(lo, v));
        hi = _mm256_blendv_epi8(hi, v, _mm256_cmpgt_epi64(v, hi));
        const __m256i d = _mm256_sub_epi64(v, center);
        s1 = _mm256_add_epi64(s1, d);
        s2 = _mm256_add_epi64(s2, _mm256_mul_epi32(d, d));  // the low 32 bits, signed: d as int32
        above0 = _mm256_add_epi64(above0, _mm256_cmpgt_epi64(v, limit0));
        above1 = _mm256_add_epi64(above1, _mm256_cmpgt_epi64(v, limit1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buckets + i), buckets_of(v, k, beyond));
    }
    out.low = horizontal(lo, false);
    out.high = horizontal(hi, true);
    out.sum = static_cast<std::int64_t>(horizontal_sum(s1));
    out.squares = horizontal_sum(s2);
    // Turns the sum of -1s into a count: three values above leave 2^64 - 3 in unsigned arithmetic,
    // and 0 less that is 3.
    out.above[0] = 0 - horizontal_sum(above0);
    out.above[1] = 0 - horizontal_sum(above1);
    // Only the buckets depend on magnitudes below 2^52; the other figures are right for any value
    // and are kept. One large magnitude makes the whole vector part go through the scalar loop
    // again.
    if (any_beyond(beyond)) {
        buckets_rest(values, 0, i, buckets);
    }
    // Has to come after the assignments to `out` above, which would otherwise overwrite what the
    // tail adds.
    extremes_sums_and_buckets_rest(values, i, count, pivot, limits, out, buckets);
}

// The running figures of one series, eight values per step; the processor counts the leading
// zeros of each magnitude, so that every magnitude, up to 2^63, is worked out without a way
// back.
struct Figures512 {
    __m512i limit0;
    __m512i limit1;
    __m512i above0;
    __m512i above1;
    __m512i lo;
    __m512i hi;
    __m512i s1;
    __m512i s2;
    __m512i center;

    // The extremes start at the opposite ends of the range, so the first value replaces both. If
    // add is never called, finish hands these ends on and a scalar tail replaces them in the same
    // way.
    __attribute__((target("avx512f,avx512cd"))) Figures512(std::int64_t pivot, const Limits& limits)
        : limit0(_mm512_set1_epi64(limits[0])),
          limit1(_mm512_set1_epi64(limits[1])),
          above0(_mm512_setzero_si512()),
          above1(_mm512_setzero_si512()),
          lo(_mm512_set1_epi64(std::numeric_limits<std::int64_t>::max())),
          hi(_mm512_set1_epi64(std::numeric_limits<std::int64_t>::min())),
          s1(_mm512_setzero_si512()),
          s2(_mm512_setzero_si512()),
          center(_mm512_set1_epi64(pivot)) {}

    // Takes in exactly eight values and writes eight buckets; there is no partial step, so a
    // caller needs eight valid lanes in v and room for eight numbers at `buckets`.
    [[gnu::always_inline]] __attribute__((target("avx512f,avx512cd"))) inline void add(
        __m512i v, std::uint32_t* buckets) {
        const __m512i one = _mm512_set1_epi64(1);
        const __m512i exact_mask = _mm512_set1_epi64(LogHistogram::kExactLimit - 1);
        // The top bit is 63 less the leading zeros, and the run is the top bit less kExactBits -
        // 1; both constants are folded into one. With kExactBits taken as 11, 5000 has 51 leading
        // zeros, which gives 53 - 51 = run 2, as in the AVX2 version.
        const __m512i top_run = _mm512_set1_epi64(63 - (LogHistogram::kExactBits - 1));
        const __m512i middle =
            _mm512_set1_epi64(static_cast<std::int64_t>(LogHistogram::kMagnitudeBuckets));
        lo = _mm512_min_epi64(lo, v);
        hi = _mm512_max_epi64(hi, v);
        const __m512i d = _mm512_sub_epi64(v, center);
        s1 = _mm512_add_epi64(s1, d);
        s2 = _mm512_add_epi64(s2, _mm512_mul_epi32(d, d));  // the low 32 bits, signed: d as int32
        // Adds 1 only in the lanes whose value is above the limit, so these counts are positive
        // and need no negation at the end.
        above0 = _mm512_mask_add_epi64(above0, _mm512_cmpgt_epi64_mask(v, limit0), above0, one);
        above1 = _mm512_mask_add_epi64(above1, _mm512_cmpgt_epi64_mask(v, limit1), above1, one);
        // LogHistogram::index_of, eight at a time: the sign folded, the run from the top bit.
        const __m512i sign = _mm512_srai_epi64(v, 63);
        const __m512i magnitude = _mm512_abs_epi64(v);  // 2^63 stays 2^63 read unsigned
        const __m512i run =
            _mm512_sub_epi64(top_run, _mm512_lzcnt_epi64(_mm512_or_si512(magnitude, exact_mask)));
        const __m512i index =
            _mm512_add_epi64(_mm512_slli_epi64(run, 10), _mm512_srlv_epi64(magnitude, run));
        const __m512i bucket = _mm512_add_epi64(middle, _mm512_xor_si512(index, sign));
        _mm512_mask_cvtepi64_storeu_epi32(buckets, 0xFF, bucket);
    }

    // Overwrites the figures in `out` instead of adding to them, so it must run before any scalar
    // tail.
    __attribute__((target("avx512f,avx512cd"))) void finish(BatchFigures& out) const {
        alignas(64) std::int64_t lanes[6][8];
        _mm512_store_si512(lanes[0], lo);
        _mm512_store_si512(lanes[1], hi);
        _mm512_store_si512(lanes[2], s1);
        _mm512_store_si512(lanes[3], s2);
        _mm512_store_si512(lanes[4], above0);
        _mm512_store_si512(lanes[5], above1);
        out.low = *std::min_element(lanes[0], lanes[0] + 8);
        out.high = *std::max_element(lanes[1], lanes[1] + 8);
        std::uint64_t sums[4] = {};
        // Rows 2 to 5 hold s1, s2, above0 and above1, which become sums[0] to sums[3]. Adding them
        // unsigned makes an overflowing sum wrap as it does in the other versions.
        for (std::size_t lane = 0; lane < 8; ++lane) {
            for (std::size_t k = 0; k < 4; ++k) {
                sums[k] += static_cast<std::uint64_t>(lanes[2 + k][lane]);
            }
        }
        out.sum = static_cast<std::int64_t>(sums[0]);
        out.squares = sums[1];
        out.above[0] = sums[2];
        out.above[1] = sums[3];
    }
};

// With 20 values, two steps cover 0 to 15 and the scalar loop adds 16 to 19. Nothing has to be
// redone, since the bucket numbers hold for every magnitude.
__attribute__((target("avx512f,avx512cd"))) void extremes_sums_and_buckets_avx512(
    const std::int64_t* values, std::size_t count, std::int64_t pivot, const Limits& limits,
    BatchFigures& out, std::uint32_t* buckets) {
    Figures512 figures(pivot, limits);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        figures.add(_mm512_loadu_si512(values + i), buckets + i);
    }
    figures.finish(out);
    extremes_sums_and_buckets_rest(values, i, count, pivot, limits, out, buckets);
}

// Clears `out` and seeds the extremes, because the scalar loop only adds to what it finds. It
// still starts at index 0, so that values[0] enters the sums and gets its bucket.
void extremes_sums_and_buckets_plain(const std::int64_t* values, std::size_t count,
                                     std::int64_t pivot, const Limits& limits, BatchFigures& out,
                                     std::uint32_t* buckets) {
    out = {};
    out.low = values[0];
    out.high = values[0];
    extremes_sums_and_buckets_rest(values, 0, count, pivot, limits, out, buckets);
}

__attribute__((target("avx2"))) void buckets_avx2(const std::int64_t* values, std::size_t count,
                                                  std::uint32_t* buckets) {
    const BucketLanes k = bucket_lanes();
    __m256i beyond = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buckets + i), buckets_of(v, k, beyond));
    }
    // One magnitude of 2^52 or more sends all values through the scalar loop; otherwise only the
    // tail that the vector loop left goes there.
    buckets_rest(values, any_beyond(beyond) ? 0 : i, count, buckets);
}

void buckets_plain(const std::int64_t* values, std::size_t count, std::uint32_t* buckets) {
    buckets_rest(values, 0, count, buckets);
}

}  // namespace

// Sums are taken of the distances to `pivot`, so a pivot near the values keeps them small. For
// 1003, 998 and 1001 with pivot 1000 and limits 1000 and 1002, sum is 3 - 2 + 1 = 2, squares is 9
// + 4 + 1 = 14 and above is 2 and 1; the mean is 1000 + 2 / 3. `count` must be at least 1.
BatchFigures extremes_sums_and_buckets(const std::int64_t* values, std::size_t count,
                                       std::int64_t pivot, const Limits& limits,
                                       std::uint32_t* buckets) {
    BatchFigures out;
    (has_avx512() ? extremes_sums_and_buckets_avx512
     : has_avx2() ? extremes_sums_and_buckets_avx2
                  : extremes_sums_and_buckets_plain)(values, count, pivot, limits, out, buckets);
    return out;
}

// Gives the same numbers as LogHistogram::index_of for each value, without the other figures.
// Processors with AVX-512 use the AVX2 version here.
void buckets(const std::int64_t* values, std::size_t count, std::uint32_t* buckets) {
    (has_avx2() ? buckets_avx2 : buckets_plain)(values, count, buckets);
}

namespace {

// The words from `i` on, one by one, up to the first command word.
std::size_t decode_rest(const std::uint8_t* bytes, std::size_t i, std::size_t count,
                        std::uint64_t base, std::int64_t* times) {
    for (; i < count; ++i) {
        std::uint32_t word;
        // The words are copied out because `bytes` need not be aligned for 32-bit reads.
        std::memcpy(&word, bytes + i * sizeof word, sizeof word);
        if (word::record_kind(word) != RecordKind::Sample) {
            break;
        }
        // Each sample is an offset from the same base, not from the sample before: with base
        // 1000000, words 250 and 900 give 1000250 and 1000900. The unsigned addition wraps for
        // damaged references.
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
        // A step holding a command stores nothing and is left to decode_rest, which takes the
        // samples before it. With a command at index 10, the first step stores 0 to 7, the second
        // stops, and decode_rest stores 8 and 9 and returns 10.
        if (_mm256_movemask_ps(_mm256_castsi256_ps(words)) != 0) {
            break;
        }
        // Widened with zeros to 64 bits, four words at a time, before the base is added.
        const __m256i low = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(words));
        const __m256i high = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(words, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i), _mm256_add_epi64(low, base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i + 4),
                            _mm256_add_epi64(high, base));
    }
    return decode_rest(bytes, i, count, static_cast<std::uint64_t>(reference), times);
}

// Sixteen words per step, as the AVX2 version does eight.
__attribute__((target("avx512f"))) std::size_t decode_samples_avx512(const std::uint8_t* bytes,
                                                                     std::size_t count,
                                                                     std::int64_t reference,
                                                                     std::int64_t* times) {
    const __m512i base = _mm512_set1_epi64(reference);
    const __m512i command = _mm512_set1_epi32(static_cast<int>(word::kCommandBit));
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i words = _mm512_loadu_si512(bytes + i * sizeof(std::uint32_t));
        if (_mm512_test_epi32_mask(words, command) != 0) {
            break;
        }
        const __m512i low = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(words));
        const __m512i high = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(words, 1));
        _mm512_storeu_si512(times + i, _mm512_add_epi64(low, base));
        _mm512_storeu_si512(times + i + 8, _mm512_add_epi64(high, base));
    }
    // The AVX2 version starts on shifted pointers and counts from there, so `i` is added to its
    // result. After a stop at a command it goes over the same sixteen words again in smaller steps
    // to find the place.
    return decode_samples_avx2(bytes + i * sizeof(std::uint32_t), count - i, reference, times + i) +
           i;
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
        // The mask has the command bit in both halves, so it does not matter which word of a pair
        // lands in which half.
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

// Returns how many times were stored: the index of the first command word, or `count` if there is
// none, and 0 if the first word is a command. Nothing is written to `times` past the returned
// number, so a caller can handle the command there and go on behind it with a new call.
std::size_t decode_samples(const std::uint8_t* bytes, std::size_t count, std::int64_t reference,
                           std::int64_t* times) {
    return (has_avx512() ? decode_samples_avx512
            : has_avx2() ? decode_samples_avx2
                         : decode_samples_plain)(bytes, count, reference, times);
}

namespace {

// The words from `i` on, one by one, up to the first command word.
std::size_t count_rest(const std::uint8_t* bytes, std::size_t i, std::size_t count) {
    // Finds the exact place that the block loops only narrow down: they stop before the block that
    // holds the command, and this walks into it.
    for (; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i * sizeof word, sizeof word);
        if ((word & word::kCommandBit) != 0) {
            break;
        }
    }
    return i;
}

// Sixteen words per step: the command bits of two vectors tested at once.
__attribute__((target("avx2"))) std::size_t count_samples_avx2(const std::uint8_t* bytes,
                                                               std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const auto* at = reinterpret_cast<const __m256i*>(bytes + i * sizeof(std::uint32_t));
        // OR-ing keeps a command bit set in either vector, which saves one test per step at the
        // cost of not knowing which word it was in.
        const __m256i either = _mm256_or_si256(_mm256_loadu_si256(at), _mm256_loadu_si256(at + 1));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(either)) != 0) {
            break;
        }
    }
    return count_rest(bytes, i, count);
}

// Thirty-two words per step, as the AVX2 version does sixteen.
__attribute__((target("avx512f"))) std::size_t count_samples_avx512(const std::uint8_t* bytes,
                                                                    std::size_t count) {
    const __m512i command = _mm512_set1_epi32(static_cast<int>(word::kCommandBit));
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const std::uint8_t* at = bytes + i * sizeof(std::uint32_t);
        const __m512i either = _mm512_or_si512(_mm512_loadu_si512(at), _mm512_loadu_si512(at + 64));
        if (_mm512_test_epi32_mask(either, command) != 0) {
            break;
        }
    }
    // The remainder, or the block with the command in it, is counted relative to the shifted
    // pointer, hence the added `i`.
    return count_samples_avx2(bytes + i * sizeof(std::uint32_t), count - i) + i;
}

std::size_t count_samples_plain(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::uint64_t kCommandBits =
        (std::uint64_t{word::kCommandBit} << 32) | word::kCommandBit;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t pairs[4];
        std::memcpy(pairs, bytes + i * sizeof(std::uint32_t), sizeof pairs);
        if (((pairs[0] | pairs[1] | pairs[2] | pairs[3]) & kCommandBits) != 0) {
            break;
        }
    }
    return count_rest(bytes, i, count);
}

}  // namespace

// Stops at the first command word as decode_samples does, but computes no times and so needs
// neither a reference nor an output array.
std::size_t count_samples(const std::uint8_t* bytes, std::size_t count) {
    return (has_avx512() ? count_samples_avx512
            : has_avx2() ? count_samples_avx2
                         : count_samples_plain)(bytes, count);
}

namespace {

// Reads two ticks per cycle, start then end. With ticks 100, 130, 200, 240 and previous 10, the
// starts are 100 and 200, jitter is 90 and 100, and up is 30 and 40. `previous` is used only for
// cycle 0; from any later c the start before it is read from the ticks themselves.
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
        // The blend counts 32-bit lanes, so 0x03 replaces the first 64-bit lane: s3, which wrapped
        // round in the rotation, gives way to the last start of the step before.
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

// Eight cycles per step: starts and ends gathered from two vectors of ticks, the previous
// starts by moving the starts one lane on behind the last of the step before.
__attribute__((target("avx512f"))) void split_cycles_avx512(
    const std::int64_t* ticks, std::size_t cycles, std::int64_t previous, std::int64_t* starts,
    std::int64_t* jitter, std::int64_t* up) {
    // In the two-vector permute, indices 0 to 7 pick from a and 8 to 15 from b, so one index
    // vector gathers the eight starts and the other the eight ends, already in order.
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    __m512i last = _mm512_set1_epi64(previous);  // lane 7: the start before the next eight
    std::size_t c = 0;
    for (; c + 8 <= cycles; c += 8) {
        const __m512i a = _mm512_loadu_si512(ticks + 2 * c);
        const __m512i b = _mm512_loadu_si512(ticks + 2 * c + 8);
        const __m512i start = _mm512_permutex2var_epi64(a, even, b);
        const __m512i end = _mm512_permutex2var_epi64(a, odd, b);
        // Shifts the pair of vectors down by seven lanes: lane 7 of `last` comes first, followed
        // by lanes 0 to 6 of `start`.
        const __m512i before = _mm512_alignr_epi64(start, last, 7);
        _mm512_storeu_si512(starts + c, start);
        _mm512_storeu_si512(jitter + c, _mm512_sub_epi64(start, before));
        _mm512_storeu_si512(up + c, _mm512_sub_epi64(end, start));
        last = start;
    }
    // The AVX2 version counts its cycles from 0 on the shifted pointers, so it cannot look back at
    // earlier ticks and must be given the start before them.
    split_cycles_avx2(ticks + 2 * c, cycles - c, c > 0 ? starts[c - 1] : previous, starts + c,
                      jitter + c, up + c);
}

void split_cycles_plain(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                        std::int64_t* starts, std::int64_t* jitter, std::int64_t* up) {
    split_rest(ticks, 0, cycles, previous, starts, jitter, up);
}

}  // namespace

// `ticks` must begin with the start of a cycle and hold two entries per cycle; each output needs
// room for `cycles` entries. The first jitter is always taken against `previous`, so whether it
// means anything is up to the caller.
void split_cycles(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                  std::int64_t* starts, std::int64_t* jitter, std::int64_t* up) {
    (has_avx512() ? split_cycles_avx512
     : has_avx2() ? split_cycles_avx2
                  : split_cycles_plain)(ticks, cycles, previous, starts, jitter, up);
}

namespace {

// Cycles worked on at a time by the versions that split first and work on the series after.
constexpr std::size_t kSplitCycles = 256;

// Works in parts so that three arrays of 2 KiB on the stack are enough for any length: 600 cycles
// go as 256, 256 and 88. The split and the gathering each choose their own version by the active
// width.
void cycle_figures_split(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                         SeriesBatch& jitter, SeriesBatch& up) {
    std::int64_t starts[kSplitCycles];
    std::int64_t jitters[kSplitCycles];
    std::int64_t ups[kSplitCycles];
    for (std::size_t c = 0; c < cycles; c += kSplitCycles) {
        const std::size_t count = std::min(kSplitCycles, cycles - c);
        split_cycles(ticks + 2 * c, count, previous, starts, jitters, ups);
        // Carries the last start over, so the first jitter of the next part is measured across the
        // boundary.
        previous = starts[count - 1];
        for (auto [series, values] : {std::pair{&jitter, jitters}, std::pair{&up, ups}}) {
            const BatchFigures part = extremes_sums_and_buckets(
                values, count, series->pivot, series->limits, series->buckets + c);
            BatchFigures& all = series->figures;
            // The first part replaces whatever the figures held before, and later parts are merged
            // into it. The pivot and limits are the same for all parts, which is what allows their
            // sums and counts to be added.
            all.low = c == 0 ? part.low : std::min(all.low, part.low);
            all.high = c == 0 ? part.high : std::max(all.high, part.high);
            all.sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(c == 0 ? 0 : all.sum) +
                                                static_cast<std::uint64_t>(part.sum));
            all.squares = c == 0 ? part.squares : all.squares + part.squares;
            all.above[0] = c == 0 ? part.above[0] : all.above[0] + part.above[0];
            all.above[1] = c == 0 ? part.above[1] : all.above[1] + part.above[1];
        }
    }
}

// Eight cycles per step, split as split_cycles_avx512 splits them, each series' figures
// gathered from the registers without storing the series.
__attribute__((target("avx512f,avx512cd"))) void cycle_figures_avx512(const std::int64_t* ticks,
                                                                      std::size_t cycles,
                                                                      std::int64_t previous,
                                                                      SeriesBatch& jitter,
                                                                      SeriesBatch& up) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    // Each series has its own pivot and limits, as jitter lies near the period and up time near
    // the length of the work.
    Figures512 jitter_figures(jitter.pivot, jitter.limits);
    Figures512 up_figures(up.pivot, up.limits);
    __m512i last = _mm512_set1_epi64(previous);  // lane 7: the start before the next eight
    std::size_t c = 0;
    for (; c + 8 <= cycles; c += 8) {
        const __m512i a = _mm512_loadu_si512(ticks + 2 * c);
        const __m512i b = _mm512_loadu_si512(ticks + 2 * c + 8);
        const __m512i start = _mm512_permutex2var_epi64(a, even, b);
        const __m512i end = _mm512_permutex2var_epi64(a, odd, b);
        const __m512i before = _mm512_alignr_epi64(start, last, 7);
        jitter_figures.add(_mm512_sub_epi64(start, before), jitter.buckets + c);
        up_figures.add(_mm512_sub_epi64(end, start), up.buckets + c);
        last = start;
    }
    // The registers go into the figures before the tail below adds the remaining cycles to them.
    jitter_figures.finish(jitter.figures);
    up_figures.finish(up.figures);
    // The last few cycles one by one.
    std::int64_t starts[8];
    std::int64_t jitters[8];
    std::int64_t ups[8];
    // At most 7, as the loop stops only when fewer than eight cycles are left; the arrays of eight
    // therefore suffice.
    const std::size_t rest = cycles - c;
    // Called with c = 0 on shifted ticks, so the start before the tail is passed in explicitly:
    // entry 2 * c - 2 of the whole array, or `previous` if no step ran.
    split_rest(ticks + 2 * c, 0, rest, c > 0 ? ticks[2 * c - 2] : previous, starts, jitters, ups);
    extremes_sums_and_buckets_rest(jitters, 0, rest, jitter.pivot, jitter.limits, jitter.figures,
                                   jitter.buckets + c);
    extremes_sums_and_buckets_rest(ups, 0, rest, up.pivot, up.limits, up.figures, up.buckets + c);
}

}  // namespace

// Replaces the figures of both series and writes one bucket number per cycle to each, so both
// bucket arrays need room for `cycles` entries. The figures mean something only for one cycle or
// more. Without AVX-512 the split version serves both AVX2 and plain processors.
void cycle_figures(const std::int64_t* ticks, std::size_t cycles, std::int64_t previous,
                   SeriesBatch& jitter, SeriesBatch& up) {
    (has_avx512() ? cycle_figures_avx512 : cycle_figures_split)(ticks, cycles, previous, jitter,
                                                                up);
}

}  // namespace quorl::kernels

#pragma GCC diagnostic pop
