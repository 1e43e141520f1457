#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/huge_pages.h"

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
// view cost about the same whatever the number of samples it holds. About 2.9 bytes per
// sample. A pyramid never changes; any thread may read it. A `SamplePyramidBuilder` makes
// them, and may extend its blocks for a longer sequence while the pyramids it made are read.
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

    static std::size_t block_size(std::size_t level) {
        std::size_t size = kLeaf;
        for (std::size_t l = 0; l < level; ++l) {
            size *= kFanout;
        }
        return size;
    }

private:
    friend class SamplePyramidBuilder;

    // One level's whole blocks: blocks[b] summarises samples [b * block_size(l), (b + 1) *
    // block_size(l)).
    struct Level {
        const SampleSummary* blocks = nullptr;
        std::size_t count = 0;
        std::size_t capacity = 0;  // of the storage, for memory_bytes
    };

    // Calls `on_sample(i)` for the samples and `on_block(summary)` for the blocks that
    // together make up [first, last).
    template <typename OnSample, typename OnBlock>
    void visit(std::size_t first, std::size_t last, OnSample on_sample, OnBlock on_block) const;

    std::vector<Level> levels_;
    // Keeps the blocks alive, however the builder goes on.
    std::shared_ptr<const void> storage_;
};

// Summarises a growing sample sequence into pyramids. Blocks are only ever appended, behind
// those the pyramids already made can see, into storage that does not move while it has room;
// a level out of room moves into new storage and leaves the old one to the pyramids that
// hold it. So `extend` may run while other threads read pyramids made before it. Used by one
// thread at a time.
class SamplePyramidBuilder {
public:
    // Room for `samples` samples, so that building a sequence of known length copies nothing.
    void reserve(std::size_t samples) { reserved_ = std::max(reserved_, samples); }
    // Takes in the samples up to `count` not taken in before: `value_at(i)` is sample i. Only
    // whole leaves are summarised; the samples of a partial one are looked at again next call.
    template <typename ValueAt>
    void extend(std::size_t count, ValueAt value_at);
    // A pyramid of the blocks so far, for a sequence at least as long as the last `count`.
    SamplePyramid pyramid() const;

private:
    using Blocks = std::vector<SampleSummary>;
    // Appends to `level`, moving it into larger storage when it is out of room.
    void append(std::size_t level, const SampleSummary& block);

    std::vector<std::shared_ptr<Blocks>> levels_;
    std::size_t reserved_ = 0;
};

inline std::size_t SamplePyramid::memory_bytes() const {
    std::size_t bytes = 0;
    for (const Level& level : levels_) {
        bytes += level.capacity * sizeof(SampleSummary);
    }
    return bytes;
}

template <typename ValueAt>
SamplePyramid::SamplePyramid(std::size_t count, ValueAt value_at) {
    SamplePyramidBuilder builder;
    builder.reserve(count);
    builder.extend(count, value_at);
    *this = builder.pyramid();
}

inline void SamplePyramidBuilder::append(std::size_t level, const SampleSummary& block) {
    if (level == levels_.size()) {
        levels_.push_back(std::make_shared<Blocks>());
        Blocks& reserved = *levels_.back();
        reserved.reserve(reserved_ / SamplePyramid::block_size(level));
        advise_huge_pages(reserved);
        fault_in_reserved(reserved);
    }
    std::shared_ptr<Blocks>& blocks = levels_[level];
    if (blocks->size() == blocks->capacity()) {
        // Never grown in place: a pyramid made earlier may be reading the old storage.
        auto larger = std::make_shared<Blocks>();
        larger->reserve(std::max<std::size_t>(blocks->capacity() * 2, 64));
        larger->assign(blocks->begin(), blocks->end());
        blocks = std::move(larger);
    }
    blocks->push_back(block);
}

inline SamplePyramid SamplePyramidBuilder::pyramid() const {
    SamplePyramid pyramid;
    auto storage = std::make_shared<std::vector<std::shared_ptr<const Blocks>>>();
    for (const auto& blocks : levels_) {
        storage->push_back(blocks);
        pyramid.levels_.push_back({blocks->data(), blocks->size(), blocks->capacity()});
    }
    pyramid.storage_ = std::move(storage);
    return pyramid;
}

template <typename ValueAt>
void SamplePyramidBuilder::extend(std::size_t count, ValueAt value_at) {
    constexpr std::size_t kLeaf = SamplePyramid::kLeaf;
    constexpr std::size_t kFanout = SamplePyramid::kFanout;
    const std::size_t leaves_before = levels_.empty() ? 0 : levels_[0]->size();
    // Leaves whose samples lie closer together than this, as nearly all of a recording's do,
    // are summed in integers, exactly: the offsets from the first sample, their squares, and
    // kLeaf times the sum of squares less the squared sum all fit in 64 bits.
    constexpr std::uint64_t kExactSpread = std::uint64_t{1} << 27;
    for (std::size_t b = leaves_before; b < count / kLeaf; ++b) {
        std::int64_t values[kLeaf];
        SampleSummary summary;
        summary.count = kLeaf;
        for (std::size_t j = 0; j < kLeaf; ++j) {
            const std::int64_t value = value_at(b * kLeaf + j);
            values[j] = value;
            summary.min = value < summary.min ? value : summary.min;
            summary.max = value > summary.max ? value : summary.max;
        }
        if (static_cast<std::uint64_t>(summary.max) - static_cast<std::uint64_t>(summary.min) <
            kExactSpread) {
            std::int64_t sum = 0;
            std::int64_t squares = 0;
            for (const std::int64_t value : values) {
                const std::int64_t offset = value - values[0];
                sum += offset;
                squares += offset * offset;
            }
            constexpr auto n = static_cast<std::int64_t>(kLeaf);
            summary.mean =
                static_cast<double>(values[0]) + static_cast<double>(sum) / static_cast<double>(n);
            summary.m2 = static_cast<double>(n * squares - sum * sum) / static_cast<double>(n);
            append(0, summary);
            continue;
        }
        // Two passes over the leaf's samples: the mean (of the offsets from the first sample,
        // which keeps it exact for values of any size), then the deviations.
        const auto base = static_cast<double>(values[0]);
        double offsets = 0.0;
        for (const std::int64_t value : values) {
            offsets += static_cast<double>(value) - base;
        }
        summary.mean = base + offsets / kLeaf;
        for (const std::int64_t value : values) {
            const double deviation = static_cast<double>(value) - summary.mean;
            summary.m2 += deviation * deviation;
        }
        append(0, summary);
    }
    // Each level gains the whole blocks that the one below it now fills.
    for (std::size_t level = 0; level < levels_.size() && levels_[level]->size() >= kFanout; ++level) {
        const std::size_t whole = levels_[level]->size() / kFanout;
        for (std::size_t b = level + 1 < levels_.size() ? levels_[level + 1]->size() : 0; b < whole; ++b) {
            const Blocks& below = *levels_[level];
            SampleSummary summary;
            for (std::size_t j = b * kFanout, end = j + kFanout; j < end; ++j) {
                summary.add(below[j]);
            }
            append(level + 1, summary);
        }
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
            on_block(levels_[level].blocks[i / size]);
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
        while (i + size <= last && i / size < levels_[l].count) {
            on_block(levels_[l].blocks[i / size]);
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
