#pragma once

// A lock-free ring of fixed capacity with one producer and one consumer, whose two
// ends can live on different threads: the way audio callbacks, which must never
// lock, wait or allocate, hand samples to the rest of the program. What does not
// fit is dropped and counted; nothing in the ring is overwritten.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace paperloom_lib::voice::ring {

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : slots(capacity + 1) {}
  std::vector<T> slots;  // one slot stays empty to tell full from empty
  alignas(64) std::atomic<std::size_t> head{0};  // next slot to read; written by the consumer
  alignas(64) std::atomic<std::size_t> tail{0};  // next slot to write; written by the producer
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};
}  // namespace detail

template <class T>
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  std::size_t capacity() const { return s_->slots.size() - 1; }
  std::size_t free_space() const {
    const std::size_t n = s_->slots.size();
    const std::size_t head = s_->head.load(std::memory_order_acquire);
    const std::size_t tail = s_->tail.load(std::memory_order_relaxed);
    return (head + n - tail - 1) % n;
  }
  // Writes as many items as fit; the rest are counted as dropped.
  std::size_t push(std::span<const T> items) {
    const std::size_t take = std::min(items.size(), free_space());
    const std::size_t n = s_->slots.size();
    std::size_t tail = s_->tail.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < take; ++i) {
      s_->slots[tail] = items[i];
      tail = tail + 1 == n ? 0 : tail + 1;
    }
    s_->tail.store(tail, std::memory_order_release);
    if (take < items.size()) s_->dropped.fetch_add(items.size() - take, std::memory_order_relaxed);
    return take;
  }
  bool push_one(T item) {
    if (free_space() == 0) {
      s_->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const std::size_t n = s_->slots.size();
    const std::size_t tail = s_->tail.load(std::memory_order_relaxed);
    s_->slots[tail] = std::move(item);
    s_->tail.store(tail + 1 == n ? 0 : tail + 1, std::memory_order_release);
    return true;
  }
  // Counts items the producer had to leave out for reasons of its own (a frame
  // cut short, say), so the consumer's overflow report covers them too.
  void count_dropped(std::uint64_t n) { s_->dropped.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  std::size_t capacity() const { return s_->slots.size() - 1; }
  std::size_t size() const {
    const std::size_t n = s_->slots.size();
    const std::size_t tail = s_->tail.load(std::memory_order_acquire);
    const std::size_t head = s_->head.load(std::memory_order_relaxed);
    return (tail + n - head) % n;
  }
  bool empty() const { return size() == 0; }
  // Moves up to out.size() items, oldest first; answers how many.
  std::size_t pop(std::span<T> out) {
    const std::size_t take = std::min(out.size(), size());
    const std::size_t n = s_->slots.size();
    std::size_t head = s_->head.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < take; ++i) {
      out[i] = std::move(s_->slots[head]);
      head = head + 1 == n ? 0 : head + 1;
    }
    s_->head.store(head, std::memory_order_release);
    return take;
  }
  // Appends everything waiting to `out` (which may grow: the consumer is not on
  // an audio thread).
  std::size_t drain_into(std::vector<T>& out) {
    const std::size_t have = size();
    const std::size_t at = out.size();
    out.resize(at + have);
    return pop(std::span<T>(out).subspan(at, have));
  }
  bool pop_one(T& out) { return pop(std::span<T>(&out, 1)) == 1; }
  std::uint64_t dropped() const { return s_->dropped.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

// Both ends of a new ring of `capacity` items, all allocated here.
template <class T>
std::pair<Producer<T>, Consumer<T>> make_ring(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Producer<T>(shared), Consumer<T>(shared)};
}

}  // namespace paperloom_lib::voice::ring
