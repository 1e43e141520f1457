#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorl {

// Count, extremes, mean and sum of squared deviations of a run of samples (integer
// nanoseconds). Runs merge exactly enough for long recordings: the deviations are kept per
// run instead of a sum of squares, whose difference from the squared mean would cancel.
struct SampleSummary {
    std::uint64_t count = 0;
    std::int64_t min = std::numeric_limits<std::int64_t>::max();
    std::int64_t max = std::numeric_limits<std::int64_t>::min();
    double mean = 0.0;
    double m2 = 0.0;  // sum of squared deviations from `mean`

    void add(std::int64_t value) {
        const auto v = static_cast<double>(value);
        ++count;
        min = value < min ? value : min;
        max = value > max ? value : max;
        const double delta = v - mean;
        mean += delta / static_cast<double>(count);
        m2 += delta * (v - mean);
    }
    void add(const SampleSummary& other) {
        if (other.count == 0) {
            return;
        }
        if (count == 0) {
            *this = other;
            return;
        }
        const auto n = static_cast<double>(count);
        const auto m = static_cast<double>(other.count);
        const double delta = other.mean - mean;
        count += other.count;
        min = other.min < min ? other.min : min;
        max = other.max > max ? other.max : max;
        mean += delta * m / (n + m);
        m2 += other.m2 + delta * delta * n * m / (n + m);
    }
    // Population variance and mean of the squares.
    double variance() const { return count == 0 ? 0.0 : m2 / static_cast<double>(count); }
    double mean_square() const { return mean * mean + variance(); }
};

// The least and the greatest of a run of samples.
struct SampleExtremes {
    std::int64_t min = std::numeric_limits<std::int64_t>::max();
    std::int64_t max = std::numeric_limits<std::int64_t>::min();
};

// Summaries of a sample sequence in blocks at several sizes: kLeaf samples per block at the
// first level, kFanout times more at each next one. Any range of samples is summarised from
// a few whole blocks plus the samples at its two edges, so the extremes and sums over any
// view cost about the same whatever the number of samples it holds. About 2.3 bytes per
// sample. Immutable once built; any thread may read it.
class SamplePyramid {
public:
    static constexpr std::size_t kLeaf = 16;
    static constexpr std::size_t kFanout = 8;

    SamplePyramid() = default;

    // `value_at(i)` is sample i, for i < count.
    template <typename ValueAt>
    SamplePyramid(std::size_t count, ValueAt value_at);

    // The samples [first, last).
    template <typename ValueAt>
    SampleSummary summarize(std::size_t first, std::size_t last, ValueAt value_at) const;
    // Their extremes only: what drawing needs, without the cost of merging sums.
    template <typename ValueAt>
    SampleExtremes extremes(std::size_t first, std::size_t last, ValueAt value_at) const;

    std::size_t levels() const { return levels_.size(); }
    std::size_t memory_bytes() const;

private:
    static std::size_t block_size(std::size_t level);
    // Calls `on_sample(i)` for the samples and `on_block(summary)` for the blocks that
    // together make up [first, last).
    template <typename OnSample, typename OnBlock>
    void visit(std::size_t first, std::size_t last, OnSample on_sample, OnBlock on_block) const;

    // levels_[l][b] summarises samples [b * block_size(l), (b + 1) * block_size(l)); only
    // whole blocks are kept.
    std::vector<std::vector<SampleSummary>> levels_;
};

inline std::size_t SamplePyramid::memory_bytes() const {
    std::size_t bytes = 0;
    for (const auto& level : levels_) {
        bytes += level.capacity() * sizeof(SampleSummary);
    }
    return bytes;
}

inline std::size_t SamplePyramid::block_size(std::size_t level) {
    std::size_t size = kLeaf;
    for (std::size_t l = 0; l < level; ++l) {
        size *= kFanout;
    }
    return size;
}

template <typename ValueAt>
SamplePyramid::SamplePyramid(std::size_t count, ValueAt value_at) {
    if (count < kLeaf) {
        return;
    }
    std::vector<SampleSummary> leaves(count / kLeaf);
    for (std::size_t b = 0; b < leaves.size(); ++b) {
        // Two passes over the leaf's samples: the mean (of the offsets from the first sample,
        // which keeps it exact for values of any size), then the deviations.
        std::int64_t values[kLeaf];
        SampleSummary& summary = leaves[b];
        for (std::size_t j = 0; j < kLeaf; ++j) {
            const std::int64_t value = value_at(b * kLeaf + j);
            values[j] = value;
            summary.min = value < summary.min ? value : summary.min;
            summary.max = value > summary.max ? value : summary.max;
        }
        const auto base = static_cast<double>(values[0]);
        double offsets = 0.0;
        for (const std::int64_t value : values) {
            offsets += static_cast<double>(value) - base;
        }
        summary.count = kLeaf;
        summary.mean = base + offsets / kLeaf;
        for (const std::int64_t value : values) {
            const double deviation = static_cast<double>(value) - summary.mean;
            summary.m2 += deviation * deviation;
        }
    }
    levels_.push_back(std::move(leaves));
    while (levels_.back().size() >= kFanout) {
        const std::vector<SampleSummary>& below = levels_.back();
        std::vector<SampleSummary> level(below.size() / kFanout);
        for (std::size_t b = 0; b < level.size(); ++b) {
            for (std::size_t j = b * kFanout, end = j + kFanout; j < end; ++j) {
                level[b].add(below[j]);
            }
        }
        levels_.push_back(std::move(level));
    }
}

template <typename OnSample, typename OnBlock>
void SamplePyramid::visit(std::size_t first, std::size_t last, OnSample on_sample, OnBlock on_block) const {
    std::size_t i = first;
    // Samples up to the first leaf boundary.
    while (i < last && (i % kLeaf != 0 || levels_.empty())) {
        on_sample(i++);
    }
    // Up the levels: whole blocks until the next level's boundary, as long as a block of the
    // next level fits the range.
    std::size_t level = 0;
    while (!levels_.empty()) {
        const std::size_t size = block_size(level);
        if (level + 1 >= levels_.size()) {
            break;
        }
        const std::size_t next = size * kFanout;
        while (i % next != 0 && i + size <= last) {
            on_block(levels_[level][i / size]);
            i += size;
        }
        if (i % next != 0 || i + next > last) {
            break;
        }
        ++level;
    }
    // Down again: the largest blocks that still fit, then the samples left.
    for (std::size_t l = level + 1; l-- > 0 && !levels_.empty();) {
        const std::size_t size = block_size(l);
        while (i + size <= last && i / size < levels_[l].size()) {
            on_block(levels_[l][i / size]);
            i += size;
        }
    }
    while (i < last) {
        on_sample(i++);
    }
}

template <typename ValueAt>
SampleSummary SamplePyramid::summarize(std::size_t first, std::size_t last, ValueAt value_at) const {
    SampleSummary summary;
    visit(
        first, last, [&](std::size_t i) { summary.add(value_at(i)); },
        [&](const SampleSummary& block) { summary.add(block); });
    return summary;
}

template <typename ValueAt>
SampleExtremes SamplePyramid::extremes(std::size_t first, std::size_t last, ValueAt value_at) const {
    SampleExtremes found;
    visit(
        first, last,
        [&](std::size_t i) {
            const std::int64_t value = value_at(i);
            found.min = value < found.min ? value : found.min;
            found.max = value > found.max ? value : found.max;
        },
        [&](const SampleSummary& block) {
            found.min = block.min < found.min ? block.min : found.min;
            found.max = block.max > found.max ? block.max : found.max;
        });
    return found;
}

}  // namespace quorl
