/*
 * Splits captured log text into messages by checking the timestamp prefix character by character,
 * and counts substrings.
 */
#include "support/log_lines.hpp"

#include <sstream>

namespace kavra::testing {

const std::string logPrefixPattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream lines(text);
    std::string line;
    // A 'd' stands for a digit; other characters must match exactly.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    while (std::getline(lines, line)) {
        bool prefixed = line.size() >= shape.size();
        for (std::size_t i = 0; prefixed && i < shape.size(); ++i) {
            const char c = line[i];
            prefixed = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
        }
        messages.push_back(prefixed ? line.substr(shape.size()) : "<no prefix> " + line);
    }
    return messages;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Advancing by one counts overlaps: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace kavra::testing
