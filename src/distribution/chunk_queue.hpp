// A client's queue: a FIFO of at most 64 chunks with one writer (the hub), which also
// closes it, and one reader (the connection's write loop), which drains what is left
// after the close and then sees the end.
//
// The reader parks its coroutine here when the queue is empty. A put, a close or a wake
// resumes it inline, on the loop's thread: no timer, no trip through the scheduler, no
// lock. (While it is parked, the hub's table usually writes fresh chunks for it in place
// and wakes it only when one cannot be written at once: see client_table.hpp.)
#pragma once

#include <array>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/chunk.hpp"

namespace kavra {

// Holds one parked coroutine's completion handler, without allocating.
class ParkedReader {
public:
    ParkedReader() = default;
    ParkedReader(const ParkedReader&) = delete;
    ParkedReader& operator=(const ParkedReader&) = delete;
    ~ParkedReader() { abandon(); }

    template <class Handler>
    void park(Handler&& handler) {
        using H = std::decay_t<Handler>;
        static_assert(sizeof(H) <= sizeof(storage_) && alignof(H) <= alignof(std::max_align_t));
        abandon();
        new (storage_) H(std::forward<Handler>(handler));
        resume_ = [](void* stored) {
            // Moved out first: the resumed coroutine may park itself here again.
            H handler(std::move(*static_cast<H*>(stored)));
            static_cast<H*>(stored)->~H();
            handler();
        };
        destroy_ = [](void* stored) { static_cast<H*>(stored)->~H(); };
    }

    bool parked() const { return resume_ != nullptr; }

    void resume() {
        if (!resume_) return;
        auto resume = std::exchange(resume_, nullptr);
        destroy_ = nullptr;
        resume(storage_);
    }

    // Drops the parked coroutine without resuming it: only for tearing a loop down.
    void abandon() {
        if (!destroy_) return;
        auto destroy = std::exchange(destroy_, nullptr);
        resume_ = nullptr;
        destroy(storage_);
    }

private:
    void (*resume_)(void*) = nullptr;
    void (*destroy_)(void*) = nullptr;
    alignas(std::max_align_t) unsigned char storage_[64];
};

class ChunkQueue {
public:
    static constexpr std::size_t capacity = 64;

    // The hub never has to wait here: it drops a client before its queue can fill.
    // Returns false, putting nothing, if the queue is full or closed.
    bool put(const Chunk& chunk) {
        if (closed_ || count_ == capacity) return false;
        pushBack(chunk);
        wakeReader();
        return true;
    }

    void close() {
        closed_ = true;
        wakeReader();
    }

    // The oldest chunk, or nullptr when the queue is empty.
    Chunk take() {
        if (count_ == 0) return nullptr;
        Chunk chunk = std::move(slots_[head_]);
        head_ = (head_ + 1) % capacity;
        --count_;
        return chunk;
    }

    // Completes when a chunk has been put, the queue has been closed or the reader has
    // been woken. Call it only when take() found nothing and the queue is open.
    auto waitForChunk() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Park{this}, asio::use_awaitable);
    }

    // Whether the reader is parked here; it parks only on an empty queue, and a put wakes
    // it at once, so a parked reader means an empty queue.
    bool readerParked() const { return reader_.parked(); }

    // Resumes a parked reader, if any, with nothing put: it finds what it is woken for
    // elsewhere.
    void wakeReader() { reader_.resume(); }

    // Forgets a parked reader without resuming it, when the event loop is torn down.
    void abandonReader() { reader_.abandon(); }

    std::size_t size() const { return count_; }
    bool closed() const { return closed_; }

private:
    struct Park {
        ChunkQueue* queue;
        template <class Handler>
        void operator()(Handler&& handler) const {
            queue->reader_.park(std::forward<Handler>(handler));
        }
    };

    void pushBack(const Chunk& chunk) {
        slots_[(head_ + count_) % capacity] = chunk;
        ++count_;
    }

    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    bool closed_ = false;
    ParkedReader reader_;
    std::array<Chunk, capacity> slots_{};
};

}  // namespace kavra
