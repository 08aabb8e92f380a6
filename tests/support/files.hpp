// Scratch files for tests: a directory that goes away with its owner, and whole-file
// reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace kavra::testing {

// A new directory under the system's temporary directory, removed with everything in it
// when the owner goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside it.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// While it lives, the system's temporary directory (TMPDIR) is a new directory of its own,
// removed with everything in it when the owner goes. For fixtures with death tests: their
// children end without unwinding, so the directories they make go with the parent's root.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// The descriptors this process has open (read from /proc/self/fd).
std::set<int> openDescriptors();

// Lowers this process's soft limit of open files so that no descriptor is left free:
// the next one the process asks for fails with EMFILE.
void leaveNoDescriptorFree();

// Replaces the file's contents with `text`, making its directory first when missing.
void writeFile(const std::filesystem::path& file, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0644));

}  // namespace kavra::testing
