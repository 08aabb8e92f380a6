// A client's queue: a FIFO of at most 64 chunks with one writer (the hub), which also
// closes it, and one reader (the connection's write loop), which drains what is left
// after the close and then sees the end.
//
// The reader parks its coroutine here when the queue is empty. While it is parked, a put
// hands the chunk straight to the reader's own in-place step, if it left one: the chunk is
// put and taken at once, and the step writes it there and then, inline on the loop's
// thread during the hub's fan-out, while the coroutine stays parked. Only when that step
// cannot finish (the socket is full, or the write failed), or when the queue is closed,
// is the coroutine resumed, and then inline too: no timer, no trip through the
// scheduler, no lock. This is the server's hot path, one pass per chunk per client, and
// in the usual case it costs one send and touches no slot.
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

    // The parked reader's in-place step, given a chunk that is put and taken at once:
    // returns true when it has dealt with it and the reader may stay parked, false to
    // have the reader resumed (keeping its own reference to the chunk if it needs one).
    using InPlaceStep = bool (*)(void* context, const Chunk& chunk);

    // The hub never has to wait here: it drops a client before its queue can fill.
    // Returns false, putting nothing, if the queue is full or closed.
    bool put(const Chunk& chunk) {
        if (closed_ || count_ == capacity) return false;
        if (reader_.parked()) {
            // A parked reader found the queue empty, and it still is: every put since
            // was handed over, or resumed the reader.
            if (!(step_ && step_(stepContext_, chunk))) {
                if (!step_) pushBack(chunk);
                wakeReader();
            }
            return true;
        }
        pushBack(chunk);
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

    // Completes when a chunk has been put or the queue has been closed. Call it only
    // when take() found nothing and the queue is open. With an in-place step, it
    // completes only when the step returns false or the queue is closed.
    auto waitForChunk(InPlaceStep step = nullptr, void* context = nullptr) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Park{this, step, context},
                                                                             asio::use_awaitable);
    }

    // Forgets a parked reader without resuming it, when the event loop is torn down.
    void abandonReader() {
        step_ = nullptr;
        reader_.abandon();
    }

    std::size_t size() const { return count_; }
    bool closed() const { return closed_; }

private:
    struct Park {
        ChunkQueue* queue;
        InPlaceStep step;
        void* context;
        template <class Handler>
        void operator()(Handler&& handler) const {
            queue->reader_.park(std::forward<Handler>(handler));
            queue->step_ = step;
            queue->stepContext_ = context;
        }
    };

    void pushBack(const Chunk& chunk) {
        slots_[(head_ + count_) % capacity] = chunk;
        ++count_;
    }

    void wakeReader() {
        step_ = nullptr;
        reader_.resume();
    }

    // What a put touches comes first, ahead of the slots: with the client's other fields
    // in front, it shares one cache line.
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    bool closed_ = false;
    InPlaceStep step_ = nullptr;
    void* stepContext_ = nullptr;
    ParkedReader reader_;
    std::array<Chunk, capacity> slots_{};
};

}  // namespace kavra
