// Reading the server's log in tests: every entry starts "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string>
#include <vector>

namespace kavra::testing {

// The prefix as a POSIX extended expression (for death tests' matchers).
extern const std::string logPrefixPattern;

// The messages of the log entries in `text`, each checked for its prefix; a line without
// it comes back whole, marked "<no prefix> ".
std::vector<std::string> logMessages(const std::string& text);

// How often `what` occurs in `text`.
int countOf(const std::string& text, const std::string& what);

}  // namespace kavra::testing
