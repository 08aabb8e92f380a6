// The repair at kavra-view's start with -record DIR, before any recorder writes: a crash
// (kill -9, power loss) leaves the segment being written cut anywhere, mid-packet, with an
// index that stops short of the media or ends in half a line; a disk may hand back
// garbage. The segment file is the truth, and it is only ever cut, never deleted or
// overwritten:
//
// - a .ts whose size is no whole number of packets is cut to whole packets;
// - an index that is missing, holds a line that does not parse, names bytes beyond the
//   file, or has no end line while the file holds bytes past its last line, keeps its good
//   lines and gets the rest from the media: the key frames found after the last good line
//   (as StreamStart finds them, through a PacketFramer so that garbage in the middle only
//   costs the bytes it spans), then an end line at the file's end.
//
// A found key frame's time, and the end's, come from the video's timestamps (DTS, or PTS
// where there is none) counted from the last time the index knew, or from the name's time
// for the first key frame when it knew none; never earlier than a time before it.
#pragma once

#include <cstddef>
#include <string>

#include "view/record/segment_names.hpp"

namespace kavra::view {

// Makes the segment at `mediaPath` (a .ts named by segmentStem) and its index whole; says
// what it did ("cut 120 bytes of a packet; unfinished: index made again after byte 37600,
// key frames found: 2"), or nothing when both were whole.
std::string repairSegment(const std::string& mediaPath, WallTime nameTime);

// Every segment under `directory` (segmentsOnDisk), with one log line per segment
// repaired ("Recording repaired: PATH: ..."). Returns the count repaired.
std::size_t repairRecordings(const std::string& directory);

}  // namespace kavra::view
