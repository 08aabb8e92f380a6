// The recorders' writes, on a thread of their own. A write(2) into a file system that is
// behind with writing back (a slow SD card, a gigabyte of dirty pages) waits until the
// kernel lets it through, hundreds of milliseconds and more; on the loop's thread that
// wait would stall every camera's live viewers (doc/recording.md, "Figures"). So the loop
// hands each piece over as it comes, nothing held back, and goes on; the writer writes
// them in order, each segment's media and index lines as the recorder gave them.
//
// A file whose write fails is closed and written no more: its remaining pieces are
// dropped, and a segment that got no byte of media loses its files. The failure reaches
// the loop as a call posted to it. When more than maxWaiting bytes wait (the disk cannot
// keep up at all), a piece is refused at once, and the recorder takes that as a failed
// write: recording pauses, memory does not grow.
//
// Handing over and closing are for the loop's thread, and the waits for any thread (the
// signal watcher's waits before SIGTERM ends the process); the rest runs on the writer.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "view/record/segment_files.hpp"

namespace kavra::view {

class SegmentWriter {
public:
    // A segment's files, once handed to the writer.
    class File {
    public:
        const std::string& cameraId() const { return cameraId_; }
        const std::string& path() const { return files_.path; }
        // A write failed: the writer writes no more of it, and the loop will hear why.
        bool failed() const { return failed_.load(std::memory_order_acquire); }

    private:
        friend class SegmentWriter;
        File(std::string cameraId, SegmentFiles files) : cameraId_(std::move(cameraId)), files_(std::move(files)) {}

        std::string cameraId_;
        SegmentFiles files_;               // the writer's once handed over
        std::uint64_t mediaWritten_ = 0;   // the writer's
        std::atomic<bool> failed_{false};
    };

    // Called on the loop: writing `file` failed with `error` (an errno); `removed`: it had
    // no media, and its files are gone.
    using Failed = std::function<void(const File& file, int error, bool removed)>;

    static constexpr std::size_t defaultMaxWaiting = 32 * 1024 * 1024;

    SegmentWriter(boost::asio::any_io_executor loop, Failed failed, std::size_t maxWaiting = defaultMaxWaiting);
    // Writes what waits, closes every file, and ends the thread.
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // From now on the writer owns the files of camera `cameraId`'s segment.
    std::shared_ptr<File> adopt(std::string cameraId, SegmentFiles files);

    // Appends to the segment's media or index: false when too much waits already.
    bool writeMedia(const std::shared_ptr<File>& file, std::span<const std::byte> bytes);
    bool writeIndex(const std::shared_ptr<File>& file, std::string_view line);
    // Closes the files once what waits for them is written.
    void close(const std::shared_ptr<File>& file);

    // Returns once everything handed over so far is written: an orderly end, and tests.
    void drain();
    // The same, waiting at most `bound`: false when something still waits.
    bool drainFor(std::chrono::milliseconds bound);

    std::size_t waitingBytes() const;
    // Less than a quarter of the bound waits: a disk that fell behind has caught up.
    bool caughtUp() const;

private:
    enum class Kind { media, index, close };
    struct Piece {
        std::shared_ptr<File> file;
        Kind kind;
        std::vector<std::byte> bytes;
    };

    bool handOver(const std::shared_ptr<File>& file, Kind kind, std::span<const std::byte> bytes);
    void run();
    void write(Piece& piece);
    void fail(const std::shared_ptr<File>& file, int error);

    boost::asio::any_io_executor loop_;
    Failed failed_;
    std::size_t maxWaiting_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // a piece came, or the end
    std::condition_variable written_;  // nothing waits and nothing is being written
    std::deque<Piece> pieces_;
    std::size_t waiting_ = 0;          // bytes in pieces_
    bool busy_ = false;                // a piece is being written
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace kavra::view
