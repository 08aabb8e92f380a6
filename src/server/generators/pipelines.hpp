// The fixed command lines of the child programs. Nothing is added, removed or
// configurable; each entry is one argument after the program's own name.
#pragma once

#include <array>
#include <string_view>

namespace kavra {

inline constexpr std::string_view muxerProgram = "gst-launch-1.0";
inline constexpr std::string_view recorderProgram = "raspivid";

// H.264 on standard input, MPEG transport stream on standard output. "-q" because
// gst-launch-1.0 otherwise writes its progress lines to standard output, into the stream.
inline constexpr std::array<std::string_view, 11> cameraPipeline = {
    "-q", "mpegtsmux", "name=muxer", "!", "fdsink", "fdsrc", "do-timestamp=true", "!",
    "h264parse", "!", "muxer."};

// The camera's H.264 byte stream on standard output, without end ("-t" "0").
inline constexpr std::array<std::string_view, 22> recorderCommandLine = {
    "-pf", "baseline", "-b", "1000000", "-ih", "-f", "-vf", "-hf", "-t", "0", "-h",
    "720", "-w", "1280", "-fps", "25", "-ex", "night", "-ISO", "800", "-o", "-"};

// A synthetic live picture as an MPEG transport stream on standard output.
inline constexpr std::array<std::string_view, 12> testPipeline = {
    "-q", "videotestsrc", "is-live=true", "!", "x264enc", "byte-stream=true", "!",
    "video/x-h264,profile=baseline", "!", "mpegtsmux", "!", "fdsink"};

}  // namespace kavra
