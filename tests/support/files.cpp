/*
 * Gives tests scratch directories tied to an owner's lifetime, whole-file access, and control over
 * descriptors. TempRoot holds a TempDir and points TMPDIR at it, so a TempDir made later lands
 * inside that root.
 */
#include "support/files.hpp"

#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

namespace kavra::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kavra-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempRoot::TempRoot() {
    // Copied before setenv, which may invalidate the pointer from getenv. Staying unset records
    // that TMPDIR did not exist.
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

TempRoot::~TempRoot() {
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
    else ::unsetenv("TMPDIR");
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& text, fs::perms mode) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, mode);
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    // The listing includes the descriptor opened to read it.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

void leaveNoDescriptorFree() {
    // The lowest free descriptor becomes the limit: descriptors are handed out lowest first.
    const int next = ::dup(2);
    ::close(next);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is one above the highest number allowed: if dup gave 5, then 0 to 4 are taken and
    // 5 is refused.
    limit.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kavra::testing
