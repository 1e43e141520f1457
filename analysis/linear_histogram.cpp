#include "analysis/linear_histogram.h"

#include <limits>

namespace quorl {

LinearHistogram::LinearHistogram(std::int64_t width) : width_(width > 0 ? width : 1) {}

std::int64_t LinearHistogram::bucket_of(std::int64_t value) const {
    // Rounded down, also for negative values.
    const std::int64_t quotient = value / width_;
    return quotient - ((value % width_ != 0 && value < 0) ? 1 : 0);
}

void LinearHistogram::record(std::int64_t value) {
    const std::int64_t bucket = bucket_of(value);
    if (!placed_) {
        // The first value sits in the middle of the window: later ones scatter both ways.
        placed_ = true;
        window_.assign(kWindow, 0);
        constexpr std::int64_t kHalf = static_cast<std::int64_t>(kWindow / 2);
        window_start_ =
            bucket < std::numeric_limits<std::int64_t>::min() + kHalf ? bucket : bucket - kHalf;
    }
    ++count_;
    // Unsigned: a bucket far below the window wraps to a large offset, as one far above does.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(bucket) - static_cast<std::uint64_t>(window_start_);
    if (offset < kWindow) {
        ++window_[offset];
    } else {
        ++outside_[bucket];
    }
}

void LinearHistogram::record(const std::int64_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        record(values[i]);
    }
}

std::vector<Bucket> LinearHistogram::buckets() const {
    std::vector<Bucket> result;
    auto add = [&](std::int64_t bucket, std::uint64_t count) {
        // The bucket's bounds, saturated where they would leave the 64-bit range.
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        __extension__ typedef __int128 Wide;
        const Wide start = static_cast<Wide>(bucket) * width_;
        const Wide end = start + width_;
        result.push_back({start < kMin ? kMin : static_cast<std::int64_t>(start),
                          end > kMax ? kMax : static_cast<std::int64_t>(end), count});
    };
    auto outside = outside_.begin();
    // Buckets below the window come first, those above it last.
    for (; outside != outside_.end() && outside->first < window_start_; ++outside) {
        add(outside->first, outside->second);
    }
    for (std::size_t i = 0; i < window_.size(); ++i) {
        if (window_[i] != 0) {
            add(window_start_ + static_cast<std::int64_t>(i), window_[i]);
        }
    }
    for (; outside != outside_.end(); ++outside) {
        add(outside->first, outside->second);
    }
    return result;
}

}  // namespace quorl
