#include "distribution/client.hpp"

#include <asio/error.hpp>

namespace kavra {

void client::completeWrite() {
    pending.fetch_sub(1);
    conn->setDeadline(Connection::Clock::now() + writeDeadline);
}

bool client::writeQueued() {
    for (;;) {
        inHand_ = ch.take();
        if (!inHand_) return true;
        inHandSent_ = 0;
        inHandError_ = conn->writeNow(inHand_->bytes.data(), inHand_->size, inHandSent_);
        if (inHandError_) return false;
        inHand_ = nullptr;
        completeWrite();
    }
}

// Runs from the hub's put while the write loop is parked on an empty queue: the usual
// round, a fresh chunk and a socket with room, is one send and no resumption.
bool client::writeQueuedInPlace(void* self) { return static_cast<client*>(self)->writeQueued(); }

asio::awaitable<void> client::writeLinesFrom() {
    for (;;) {
        if (!inHand_) {
            if (writeQueued()) {
                if (ch.closed()) co_return;
                // Chunks put from now on are written by writeQueuedInPlace; the loop
                // goes on when one of them stops it, or when the queue is closed.
                co_await ch.waitForChunk(&client::writeQueuedInPlace, this);
                continue;
            }
        }
        std::error_code ec = inHandError_;
        while (ec == asio::error::would_block) {
            ec = co_await conn->waitForRoom();
            if (!ec) ec = conn->writeNow(inHand_->bytes.data(), inHand_->size, inHandSent_);
        }
        conn->endWrite();
        // A failed write abandons this chunk and the rest of the queue, uncounted.
        if (ec) {
            inHand_ = nullptr;
            co_return;
        }
        inHand_ = nullptr;
        completeWrite();
    }
}

}  // namespace kavra
