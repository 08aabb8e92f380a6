// A client's queue: a FIFO of at most 64 chunks with one writer (the hub), which also
// closes it, and one reader (the connection's write loop), which drains what is left
// after the close and then sees the end.
#pragma once

#include <array>
#include "base/as_tuple.hpp"
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>

#include "base/chunk.hpp"

namespace kavra {

class ChunkQueue {
public:
    static constexpr std::size_t capacity = 64;

    explicit ChunkQueue(const asio::any_io_executor& executor)
        : wake_(executor, asio::steady_timer::time_point::max()) {}

    // The hub never has to wait here: it drops a client before its queue can fill.
    // Returns false, putting nothing, if the queue is full or closed.
    bool put(Chunk chunk) {
        if (closed_ || count_ == capacity) return false;
        slots_[(head_ + count_) % capacity] = std::move(chunk);
        ++count_;
        if (readerWaiting_) wake_.cancel();
        return true;
    }

    void close() {
        closed_ = true;
        if (readerWaiting_) wake_.cancel();
    }

    // The next chunk, waiting while the queue is empty; nullptr once it is closed and empty.
    asio::awaitable<Chunk> next() {
        while (count_ == 0 && !closed_) {
            readerWaiting_ = true;
            co_await wake_.async_wait(asTuple);
            readerWaiting_ = false;
        }
        co_return takeFront();
    }

    std::size_t size() const { return count_; }
    bool closed() const { return closed_; }

private:
    Chunk takeFront() {
        if (count_ == 0) return nullptr;
        Chunk chunk = std::move(slots_[head_]);
        head_ = (head_ + 1) % capacity;
        --count_;
        return chunk;
    }

    std::array<Chunk, capacity> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
    bool readerWaiting_ = false;
    asio::steady_timer wake_;
};

}  // namespace kavra
