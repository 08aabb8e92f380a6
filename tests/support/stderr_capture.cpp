/*
 * Points descriptor 2 at a scratch file on construction; the saved duplicate goes back once, at
 * text() or destruction, whichever comes first.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kavra::testing {

StderrCapture::StderrCapture() : file_(dir_.file("stderr")) {
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::text() {
    restore();
    return readFile(file_);
}

std::string StderrCapture::peek() const { return readFile(file_); }

void StderrCapture::restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the capture as ended, so the destructor after text() does nothing.
    saved_ = -1;
}

}  // namespace kavra::testing
