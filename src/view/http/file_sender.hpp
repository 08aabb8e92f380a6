// Sends a recording's bytes to a viewer straight from the files, by the kernel
// (sendfile(2)): nothing is copied through the process. A paced send keeps the recording
// at most `lead` ahead of the pace at which it was recorded, so that a player that plays
// from an hour ago is given the hour over an hour, as a live stream would be, and not a
// few hundred megabytes at once. A viewer whose socket stays full for `stall` is left.
//
// A recording that is still being written is followed: once the ranges are sent, what has
// been written since is sent as it comes, still paced, until the recording stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shared/base/clock.hpp"
#include "view/record/recorded_ranges.hpp"

namespace kavra::view {

struct SendPace {
    bool paced = false;
    Clock::duration lead = std::chrono::seconds(5);
    Clock::duration stall = std::chrono::seconds(30);
};

// What has been written after byte `end` of the file at `path` (rangesAfter).
using FollowOn = std::function<RangesAfter(const std::string& path, std::uint64_t end)>;

// How often a follower looks for more.
inline constexpr auto followInterval = std::chrono::milliseconds(250);

// `head`, then every range in order, then, with `follow`, what is written after them;
// returns when all are sent (and the recording has stopped), or the viewer is gone or
// stalled, or a file is gone.
boost::asio::awaitable<void> sendFileRanges(boost::asio::ip::tcp::socket& socket, std::string head,
                                            std::vector<FileRange> ranges, SendPace pace, FollowOn follow = {});

}  // namespace kavra::view
