#include "view/record/recorded_stream.hpp"

#include <cstdio>
#include <sstream>

#include "support/files.hpp"

namespace kavra::view::testing {
namespace {

std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

RecordedStream make() {
    static kavra::testing::TempDir dir;
    const std::string path = dir.file("stream.ts");
    output("gst-launch-1.0 -q videotestsrc is-live=false num-buffers=100"
           " ! video/x-raw,width=320,height=240,framerate=25/1"
           " ! x264enc key-int-max=25 speed-preset=ultrafast ! mpegtsmux"
           " ! filesink location=" + path + " 2>&1");
    RecordedStream stream;
    stream.bytes = kavra::testing::readFile(path);
    std::istringstream lines(output("ffprobe -v error -select_streams v -skip_frame nokey -show_entries "
                                    "frame=pkt_pos,pts -of csv=p=0 " + path));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // "PTS,POSITION" whatever the order asked for.
        stream.keyFramePts.push_back(std::stoll(line.substr(0, comma)));
        stream.keyFrames.push_back(static_cast<std::size_t>(std::stoull(line.substr(comma + 1))));
    }
    return stream;
}

}  // namespace

const RecordedStream& recordedStream() {
    static const RecordedStream stream = make();
    return stream;
}

std::string writeSegment(const std::string& directory, const std::string& cameraId, WallTime start,
                         const std::string& media, const std::optional<std::string>& index) {
    const std::string stem = directory + "/" + cameraId + "/" + segmentStem(cameraId, start);
    kavra::testing::writeFile(stem + ".ts", media);
    if (index) kavra::testing::writeFile(stem + ".idx", *index);
    return stem + ".ts";
}

std::string indexPathOf(const std::string& mediaPath) { return mediaPath.substr(0, mediaPath.size() - 3) + ".idx"; }

WallTime at(const char* basicUtc) { return *parseBasicUtcTime(basicUtc); }

}  // namespace kavra::view::testing
