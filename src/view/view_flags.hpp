// kavra-view's command line: -port, -list, -allow-host, -record, -segment, -keep and -keep-free, parsed by the server's Go-style
// rules (shared/program/flag_set.hpp): the same forms, error lines, usage text and exit status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "view/record/retention.hpp"

namespace kavra::view {

inline constexpr std::uint32_t defaultViewPort = 8080;

struct ViewCommandLine {
    std::uint32_t port = defaultViewPort;  // 1 to 65535; anything else is a flag error
    bool list = false;
    // Names beside this machine's own that a request's Host header may carry, lower-case,
    // from every -allow-host, each of which may hold several joined by commas.
    std::vector<std::string> allowedHosts;
    // Where every camera found is recorded; empty: nothing is recorded.
    std::string recordDirectory;
    // -keep and -keep-free: what recording keeps.
    RetentionPolicy retention;
    // -segment: a segment ends at the first key frame after this.
    std::chrono::nanoseconds segmentLength = std::chrono::minutes(1);
};

// The flags, or the text to write on standard error before exiting with status 2.
struct ViewParseOutcome {
    ViewCommandLine flags;
    bool exitWithUsage = false;
    std::string errorOutput;
};

ViewParseOutcome parseViewCommandLine(const std::vector<std::string>& args);

std::string viewUsageText(const std::string& program);

}  // namespace kavra::view
