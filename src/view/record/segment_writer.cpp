#include "view/record/segment_writer.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <unistd.h>

#include "view/record/segment_names.hpp"

namespace kavra::view {

SegmentWriter::SegmentWriter(boost::asio::any_io_executor loop, Failed failed, std::size_t maxWaiting)
    : loop_(std::move(loop)), failed_(std::move(failed)), maxWaiting_(maxWaiting), thread_([this] { run(); }) {}

SegmentWriter::~SegmentWriter() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::shared_ptr<SegmentWriter::File> SegmentWriter::adopt(std::string cameraId, SegmentFiles files) {
    return std::shared_ptr<File>(new File(std::move(cameraId), std::move(files)));
}

bool SegmentWriter::writeMedia(const std::shared_ptr<File>& file, std::span<const std::byte> bytes) {
    return handOver(file, Kind::media, bytes);
}

bool SegmentWriter::writeIndex(const std::shared_ptr<File>& file, std::string_view line) {
    return handOver(file, Kind::index, std::as_bytes(std::span(line.data(), line.size())));
}

void SegmentWriter::close(const std::shared_ptr<File>& file) {
    {
        const std::lock_guard lock(mutex_);
        pieces_.push_back({file, Kind::close, {}});
    }
    wake_.notify_one();
}

bool SegmentWriter::handOver(const std::shared_ptr<File>& file, Kind kind, std::span<const std::byte> bytes) {
    {
        const std::lock_guard lock(mutex_);
        if (waiting_ + bytes.size() > maxWaiting_) return false;
        waiting_ += bytes.size();
        pieces_.push_back({file, kind, std::vector<std::byte>(bytes.begin(), bytes.end())});
    }
    wake_.notify_one();
    return true;
}

void SegmentWriter::drain() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return pieces_.empty() && !busy_; });
}

bool SegmentWriter::drainFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, bound, [this] { return pieces_.empty() && !busy_; });
}

std::size_t SegmentWriter::waitingBytes() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

bool SegmentWriter::caughtUp() const {
    const std::lock_guard lock(mutex_);
    return waiting_ < maxWaiting_ / 4;
}

void SegmentWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !pieces_.empty() || ending_; });
        if (pieces_.empty()) return;  // ending, with everything written
        Piece piece = std::move(pieces_.front());
        pieces_.pop_front();
        busy_ = true;
        lock.unlock();
        write(piece);
        const std::size_t size = piece.bytes.size();
        piece = {};  // the file's last owner may be this piece: closed here, not under the lock
        lock.lock();
        waiting_ -= size;
        busy_ = false;
        if (pieces_.empty()) written_.notify_all();
    }
}

void SegmentWriter::write(Piece& piece) {
    File& file = *piece.file;
    if (piece.kind == Kind::close || file.failed()) {
        if (piece.kind == Kind::close) {
            file.files_.media.reset();
            file.files_.index.reset();
        }
        return;
    }
    if (piece.kind == Kind::index) {
        // An index line is far below the size the kernel writes whole.
        const ssize_t written = ::write(file.files_.index.get(), piece.bytes.data(), piece.bytes.size());
        if (written != static_cast<ssize_t>(piece.bytes.size())) fail(piece.file, written < 0 ? errno : ENOSPC);
        return;
    }
    std::span<const std::byte> bytes = piece.bytes;
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.files_.media.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(piece.file, errno);
        file.mediaWritten_ += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void SegmentWriter::fail(const std::shared_ptr<File>& failed, int error) {
    File& file = *failed;
    file.failed_.store(true, std::memory_order_release);
    file.files_.media.reset();
    file.files_.index.reset();
    // What was written stays: the segment is repaired like one a crash left. A segment that
    // got no byte of media holds nothing: its files go, or a disk that stays full would
    // gain an empty pair at every try, every few seconds for each camera.
    const bool removed = file.mediaWritten_ == 0;
    if (removed) {
        ::unlink(file.path().c_str());
        ::unlink(indexPathOf(file.path()).c_str());
    }
    boost::asio::post(loop_, [tell = failed_, failed, error, removed] { tell(*failed, error, removed); });
}

}  // namespace kavra::view
