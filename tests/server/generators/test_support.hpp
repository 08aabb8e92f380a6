// Small helpers for the stream-source tests: scripts, PATH and working directory swaps, a capture of standard error, and a receiver that plays the hub.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shared/base/chunk_sink.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"
#include "support/stream_sockets.hpp"

namespace kavra::testing {

namespace fs = std::filesystem;

inline void writeScript(const fs::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body, fs::perms(0755));
}

// Sets an environment variable for one scope; nullptr unsets it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        if (value) ::setenv(name_.c_str(), value, 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path old_;
};

// Plays the hub: keeps every chunk the source hands it, calling `onChunk` for each as it
// comes (before the source reads again), and stops the loop once `enough` says so.
struct Receiver final : ChunkSink {
    std::vector<Chunk> chunks;
    std::vector<std::chrono::steady_clock::time_point> takenAt;
    std::function<void(const Chunk&, std::size_t)> onChunk;
    std::function<bool(const Receiver&)> enough;  // unset: never enough
    bool done = false;
    boost::asio::io_context* loop = nullptr;

    void publish(const Chunk& chunk) override {
        chunks.push_back(chunk);
        takenAt.push_back(std::chrono::steady_clock::now());
        if (onChunk) onChunk(chunk, chunks.size() - 1);
        if (!done && enough && enough(*this)) {
            done = true;
            if (loop) loop->stop();
        }
    }
};

// Runs the loop until the receiver has enough or the time is up.
inline void runUntilReceived(boost::asio::io_context& io, Receiver& receiver, std::chrono::seconds limit) {
    receiver.loop = &io;
    io.run_for(limit);
}

inline std::string allText(const Receiver& receiver) {
    std::string text;
    for (const Chunk& chunk : receiver.chunks) text += bytesOf(chunk);
    return text;
}

// Escapes text for use in a POSIX extended expression (GoogleTest's death-test regex).
inline std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The whole of standard error is exactly this one log line.
inline std::string onlyLogLine(const std::string& message) {
    return "^" + logPrefixPattern + escapeRegex(message) + "\n$";
}

}  // namespace kavra::testing
