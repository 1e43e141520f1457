#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace quorl {

// Passes work from one producer thread to one consumer thread, in order, through a fixed ring
// of slots that both reuse: memory stays what the ring holds, however much passes through.
// The producer fills a slot (`acquire`, then `publish`); the consumer takes the slots in the
// order they were published (`next`) and keeps the one it got until its next call. The
// producer may also take a slot only if one is free at once (`try_acquire`), to do something
// else while the consumer is behind. `cancel` (from any thread) makes every later `acquire`
// and `next` return null, so that both ends can stop.
template <typename Slot>
class HandOff {
  public:
    explicit HandOff(std::size_t slots)
        : slots_(slots < 2 ? 2 : slots), filled_(slots_.size(), false) {}

    // A free slot to fill, waiting while every slot is full or with the consumer; null once
    // cancelled.
    Slot* acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t at = produced_ % slots_.size();
        // The consumer keeps the slot it took last, so one slot fewer than the ring is in flight.
        changed_.wait(lock, [&] { return cancelled_ || (!filled_[at] && at != held_); });
        return cancelled_ ? nullptr : &slots_[at];
    }

    // A free slot to fill if there is one now, else null (also once cancelled; `cancelled`
    // tells the two apart).
    Slot* try_acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t at = produced_ % slots_.size();
        return cancelled_ || filled_[at] || at == held_ ? nullptr : &slots_[at];
    }

    bool cancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }

    // The slot from the last `acquire` is filled.
    void publish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_[produced_ % slots_.size()] = true;
            ++produced_;
        }
        changed_.notify_all();
    }

    // The next published slot; the slot returned before goes back to the producer. Null once
    // cancelled with nothing more published.
    Slot* next() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t at = consumed_ % slots_.size();
        changed_.wait(lock, [&] { return filled_[at] || cancelled_; });
        if (!filled_[at]) {
            return nullptr;
        }
        filled_[at] = false;
        held_ = at;
        ++consumed_;
        lock.unlock();
        changed_.notify_all();
        return &slots_[at];
    }

    void cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::vector<Slot> slots_;
    std::vector<bool> filled_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t produced_ = 0;
    std::size_t consumed_ = 0;
    std::size_t held_ = kNone;  // the slot the consumer works on
    bool cancelled_ = false;
};

}  // namespace quorl
