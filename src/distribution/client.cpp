#include "distribution/client.hpp"

namespace kavra {

asio::awaitable<void> client::writeLinesFrom() {
    for (;;) {
        Chunk chunk = co_await ch.next();
        if (!chunk) co_return;
        std::error_code ec = co_await conn->write(chunk->bytes.data(), chunk->size);
        // A failed write abandons this chunk and the rest of the queue, uncounted.
        if (ec) co_return;
        pending.fetch_sub(1);
        conn->setDeadline(Connection::Clock::now() + writeDeadline);
    }
}

}  // namespace kavra
