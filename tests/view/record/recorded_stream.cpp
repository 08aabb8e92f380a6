/*
 * Supplies the recording tests with one encoded stream and with segment files laid out on disk.
 * The stream is encoded on first use, ffprobe lists its key frames, and later calls share the
 * result.
 */
#include "view/record/recorded_stream.hpp"

#include <sstream>

#include "support/files.hpp"
#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {
namespace {

RecordedStream make() {
    // Static, so the directory outlives this call and goes at program exit.
    static kavra::testing::TempDir dir;
    const std::string path = dir.file("stream.ts");
    RecordedStream stream;
    stream.bytes = encodeTestStream(path, 100, 25);
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v -skip_frame nokey -show_entries "
                                    "frame=pkt_pos,pts -of csv=p=0 " + path));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // "PTS,POSITION" whatever the order asked for.
        stream.keyFramePts.push_back(std::stoll(line.substr(0, comma)));
        // Pushed together with the PTS, so both vectors share an index.
        stream.keyFrames.push_back(static_cast<std::size_t>(std::stoull(line.substr(comma + 1))));
    }
    return stream;
}

}  // namespace

const RecordedStream& recordedStream() {
    static const RecordedStream stream = make();
    return stream;
}

// Without an index no .idx file is written; an empty string still writes an empty one.
std::string writeSegment(const std::string& directory, const std::string& cameraId, WallTime start,
                         const std::string& media, const std::optional<std::string>& index) {
    const std::string stem = directory + "/" + cameraId + "/" + segmentStem(cameraId, start);
    kavra::testing::writeFile(stem + ".ts", media);
    if (index) kavra::testing::writeFile(stem + ".idx", *index);
    return stem + ".ts";
}

// The text must parse, as 20261217T210000.000Z does, because the result is dereferenced directly.
WallTime at(const char* basicUtc) { return *parseBasicUtcTime(basicUtc); }

}  // namespace kavra::view::testing
