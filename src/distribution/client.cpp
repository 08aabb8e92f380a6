#include "distribution/client.hpp"

#include <asio/error.hpp>

namespace kavra {

asio::awaitable<void> client::writeLinesFrom() {
    // The usual round is a chunk that is already queued and a socket with room: no
    // coroutine of its own, one send. Only an empty queue or a full socket waits.
    for (;;) {
        Chunk chunk = ch.take();
        if (!chunk) {
            if (ch.closed()) co_return;
            co_await ch.waitForChunk();
            continue;
        }
        std::size_t sent = 0;
        std::error_code ec = conn->writeNow(chunk->bytes.data(), chunk->size, sent);
        if (ec == asio::error::would_block) {
            do {
                ec = co_await conn->waitForRoom();
                if (!ec) ec = conn->writeNow(chunk->bytes.data(), chunk->size, sent);
            } while (ec == asio::error::would_block);
            conn->endWrite();
        }
        // A failed write abandons this chunk and the rest of the queue, uncounted.
        if (ec) co_return;
        pending.fetch_sub(1);
        conn->setDeadline(Connection::Clock::now() + writeDeadline);
    }
}

}  // namespace kavra
