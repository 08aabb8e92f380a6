#include "distribution/client.hpp"

#include <asio/error.hpp>

namespace kavra {

void client::completeWrite() {
    pending.fetch_sub(1);
    conn->setDeadline(Connection::Clock::now() + writeDeadline);
}

bool client::writeQueued(WriteInHand& write) {
    for (;;) {
        write.chunk = ch.take();
        if (!write.chunk) return true;
        write.sent = 0;
        write.ec = conn->writeNow(write.chunk->bytes.data(), write.chunk->size, write.sent);
        if (write.ec) return false;
        write.chunk = nullptr;
        completeWrite();
    }
}

// Runs from the hub's put while the write loop is parked on an empty queue: the usual
// round, a fresh chunk and a socket with room, is one send and no resumption.
bool client::writeQueuedInPlace(void* write) {
    auto& inHand = *static_cast<WriteInHand*>(write);
    return inHand.self->writeQueued(inHand);
}

asio::awaitable<void> client::writeLinesFrom() {
    WriteInHand write{this, nullptr, 0, {}};
    for (;;) {
        if (!write.chunk) {
            if (writeQueued(write)) {
                if (ch.closed()) co_return;
                // Chunks put from now on are written by writeQueuedInPlace; the loop
                // goes on when one of them stops it, or when the queue is closed.
                co_await ch.waitForChunk(&client::writeQueuedInPlace, &write);
                continue;
            }
        }
        std::error_code ec = write.ec;
        while (ec == asio::error::would_block) {
            ec = co_await conn->waitForRoom();
            if (!ec) ec = conn->writeNow(write.chunk->bytes.data(), write.chunk->size, write.sent);
        }
        conn->endWrite();
        // A failed write abandons this chunk and the rest of the queue, uncounted.
        if (ec) co_return;
        write.chunk = nullptr;
        completeWrite();
    }
}

}  // namespace kavra
