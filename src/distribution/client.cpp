#include "distribution/client.hpp"

#include <cerrno>
#include <system_error>

namespace kavra {

void client::completeWrite() {
    pending.store(pending.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // The write's last attempt read the clock just before it sent.
    conn->setDeadline(conn->lastAttempt() + writeDeadline);
}

bool client::writeChunk(const Chunk& chunk) {
    inHandSent_ = 0;
    inHandError_ = conn->writeNow(chunk->bytes.data(), chunk->size, inHandSent_);
    if (inHandError_) {
        inHand_ = chunk;
        return false;
    }
    completeWrite();
    return true;
}

bool client::writeQueued() {
    while (Chunk chunk = ch.take()) {
        if (!writeChunk(chunk)) return false;
    }
    return true;
}

// Runs from the hub's put while the write loop is parked on an empty queue: the usual
// round, a fresh chunk and a socket with room, is one send and no resumption.
bool client::writeInPlace(void* self, const Chunk& chunk) { return static_cast<client*>(self)->writeChunk(chunk); }

asio::awaitable<void> client::writeLinesFrom() {
    for (;;) {
        if (!inHand_) {
            if (writeQueued()) {
                if (ch.closed()) co_return;
                // Chunks put from now on are written by writeInPlace; the loop
                // goes on when one of them stops it, or when the queue is closed.
                co_await ch.waitForChunk(&client::writeInPlace, this);
                continue;
            }
        }
        int error = inHandError_;
        while (error == EAGAIN) {
            std::error_code waited = co_await conn->waitForRoom();
            if (waited) break;
            error = conn->writeNow(inHand_->bytes.data(), inHand_->size, inHandSent_);
        }
        conn->endWrite();
        inHand_ = nullptr;
        // A failed write abandons this chunk and the rest of the queue, uncounted; a
        // wait that failed leaves error at EAGAIN.
        if (error) co_return;
        completeWrite();
    }
}

}  // namespace kavra
