#include "view/http/file_sender.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/sendfile.h>

#include "shared/base/as_tuple.hpp"
#include "shared/base/unique_fd.hpp"

namespace kavra::view {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Upper bound for one sendfile call, 1 MiB; a longer range takes several turns of the loop.
constexpr std::size_t largestSend = 1 << 20;

// Waits until the socket takes bytes again; false after `stall` without.
asio::awaitable<bool> writable(tcp::socket& socket, asio::steady_timer& timer, Clock::duration stall) {
    using namespace asio::experimental::awaitable_operators;
    // Set anew for each wait, so the limit is on one spell without room, not on the whole
    // transfer.
    timer.expires_after(stall);
    // Whichever finishes first cancels the other; index 1 means that the timer won.
    const auto done = co_await (socket.async_wait(tcp::socket::wait_write, asTuple) || timer.async_wait(asTuple));
    if (done.index() == 1) co_return false;
    const auto [error] = std::get<0>(done);
    co_return !error;
}

// One range; false when the send has to end.
asio::awaitable<bool> sendRange(tcp::socket& socket, asio::steady_timer& timer, const FileRange& range,
                                Clock::duration stall) {
    const UniqueFd file(::open(range.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) co_return false;
    off_t offset = static_cast<off_t>(range.offset);
    std::uint64_t left = range.length;
    while (left > 0) {
        // sendfile moves offset on by what it sent, so after a partial send only left needs
        // adjusting here.
        const ssize_t sent = ::sendfile(socket.native_handle(), file.get(), &offset, std::min<std::uint64_t>(left, largestSend));
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            if (!co_await writable(socket, timer, stall)) co_return false;
        } else {
            co_return false;  // the file is shorter than the catalogue said, or the viewer left
        }
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> sendFileRanges(tcp::socket& socket, std::string head, std::vector<FileRange> ranges,
                                     SendPace pace, FollowOn follow) {
    asio::steady_timer timer(socket.get_executor());
    const auto [written, bytes] = co_await asio::async_write(socket, asio::buffer(head), asTuple);
    if (written) co_return;
    boost::system::error_code error;
    socket.native_non_blocking(true, error);
    if (error || ranges.empty()) co_return;
    // Where the recording is due, in the media's time since the first range: each range
    // adds the time from the one before it, but never a gap in the recording (a player
    // would wait it out with nothing to show) nor a clock stepped back.
    Clock::time_point due = Clock::now();
    std::optional<FileRange> last;
    for (;;) {
        for (const FileRange& range : ranges) {
            if (last) due += std::max(WallTime::duration{0}, std::min(range.time - last->time, last->end - last->time));
            if (pace.paced && due - pace.lead > Clock::now()) {
                timer.expires_at(due - pace.lead);
                co_await timer.async_wait(asTuple);
            }
            if (!co_await sendRange(socket, timer, range, pace.stall)) co_return;
            last = range;
        }
        if (!follow || !last) break;
        RangesAfter more = follow(last->path, last->offset + last->length);
        if (more.ended) break;
        ranges = std::move(more.ranges);
        if (ranges.empty()) {
            timer.expires_after(followInterval);
            co_await timer.async_wait(asTuple);
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace kavra::view
