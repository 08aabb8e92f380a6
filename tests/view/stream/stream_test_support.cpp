/*
 * Turns streams into plain values the stream tests can compare. Shell pipelines run through one
 * helper that captures their text: gst-launch-1.0 encodes a file, ffprobe reads it back, and the
 * lines become frames or byte offsets. The packet readers work directly on bytes in memory and
 * expect an offset where a packet starts.
 */
#include "view/stream/stream_test_support.hpp"

#include <cstdio>
#include <sstream>

#include "support/files.hpp"

namespace kavra::view::testing {
namespace {

// Empty lines are dropped, so a caller that parses numbers is never handed an empty string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace

// Reads until the command closes its output, then waits for it to exit; the exit status is
// dropped, and a pipe that can't be opened gives an empty string.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::string bytesOf(const std::vector<Chunk>& chunks) {
    std::string out;
    for (const auto& chunk : chunks) out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size);
    return out;
}

std::string CollectingSink::bytes() const { return bytesOf(chunks); }

std::string encodeTestStream(const std::string& path, int frames, int keyFrameInterval) {
    const std::string command = "gst-launch-1.0 -q videotestsrc is-live=false num-buffers=" + std::to_string(frames) +
                                " ! video/x-raw,width=320,height=240,framerate=25/1"
                                " ! x264enc key-int-max=" + std::to_string(keyFrameInterval) + " speed-preset=ultrafast ! mpegtsmux"
                                " ! filesink location=" + path + " 2>&1";
    commandOutput(command);
    return kavra::testing::readFile(path);
}

Decoded decodeFrames(const std::string& path) {
    const std::string errors = path + ".errors";
    const std::string command = "ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type "
                                "-of csv=p=0 " + path + " 2>" + errors;
    // Braces evaluate left to right, so ffprobe has exited before its error file is read.
    Decoded decoded{lines(commandOutput(command)), kavra::testing::readFile(errors)};
    std::remove(errors.c_str());
    return decoded;
}

std::vector<std::size_t> keyFramePositions(const std::string& path) {
    const std::string command = "ffprobe -v error -select_streams v -skip_frame nokey -show_entries "
                                "frame=pkt_pos -of csv=p=0 " + path;
    std::vector<std::size_t> positions;
    // stoul stops at the first non-digit and throws if a line doesn't begin with a number.
    for (const auto& line : lines(commandOutput(command))) positions.push_back(std::stoul(line));
    return positions;
}

std::uint16_t pidAt(const std::string& stream, std::size_t offset) {
    // The PID's top 5 bits share a byte with flags: 0x41, 0x00 gives 0x100. The casts keep bytes
    // from 0x80 up from turning negative.
    return static_cast<std::uint16_t>(((static_cast<unsigned char>(stream[offset + 1]) & 0x1F) << 8) |
                                      static_cast<unsigned char>(stream[offset + 2]));
}

bool unitStartAt(const std::string& stream, std::size_t offset) {
    return (static_cast<unsigned char>(stream[offset + 1]) & 0x40) != 0;
}

unsigned tableIdAt(const std::string& stream, std::size_t offset) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[offset + i]); };
    std::size_t payload = 4;
    // An adaptation field pushes the payload back by its length byte and its length: with 166,
    // from 4 to 171. A pointer byte of 0 there puts the table id at 172.
    if (byte(3) & 0x20) payload += 1 + byte(4);
    return byte(payload + 1 + byte(payload));
}

}  // namespace kavra::view::testing
