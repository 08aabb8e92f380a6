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

void client::resumeWith(const Chunk& chunk, std::size_t sent, int error) {
    inHand_ = chunk;
    inHandSent_ = sent;
    inHandError_ = error;
    ch.wakeReader();
}

asio::awaitable<void> client::writeLinesFrom() {
    for (;;) {
        if (!inHand_) {
            if (writeQueued()) {
                if (ch.closed()) co_return;
                // Woken by a put or the close, or by the hub's table with a chunk in
                // hand that it could not write in place.
                co_await ch.waitForChunk();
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
