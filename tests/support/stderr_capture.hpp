// Standard error (descriptor 2, where the log goes) sent to a scratch file for as long as
// the capture lives, or until text() is called.
#pragma once

#include <string>

#include "support/files.hpp"

namespace kavra::testing {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far; ends the capture.
    std::string text();
    // What was written so far; the capture goes on.
    std::string peek() const;

private:
    void restore();
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

}  // namespace kavra::testing
