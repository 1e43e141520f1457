#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quorl {

// One bucket of a LinearHistogram: the values in [start, end) (end saturated at the largest
// value when it would not fit).
struct Bucket {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t count = 0;
};

// Counts signed values in buckets of a fixed width, [k * width, (k + 1) * width) for every
// integer k, exactly. Buckets near the first value are kept in a dense window (64 Ki of them);
// values beyond it, such as a lone gap of seconds among cycles of a millisecond, are counted
// apart, so memory grows only with the number of distinct buckets far from the bulk. A plain
// value, used by one thread at a time.
class LinearHistogram {
  public:
    static constexpr std::size_t kWindow = std::size_t{1} << 16;

    // `width` must be positive.
    explicit LinearHistogram(std::int64_t width);

    void record(std::int64_t value);
    void record(const std::int64_t* values, std::size_t count);

    std::int64_t width() const { return width_; }
    std::uint64_t count() const { return count_; }
    // The buckets that hold values, in ascending order.
    std::vector<Bucket> buckets() const;

  private:
    std::int64_t bucket_of(std::int64_t value) const;

    std::int64_t width_;
    std::uint64_t count_ = 0;
    bool placed_ = false;
    std::int64_t window_start_ = 0;  // bucket number of window_[0]
    std::vector<std::uint64_t> window_;
    std::map<std::int64_t, std::uint64_t> outside_;
};

}  // namespace quorl
