// ASCII lower-casing, the one rule both programs compare names by: DNS names (RFC 6762
// section 16), TXT keys, Host headers, flag values. Bytes outside A-Z, UTF-8 included,
// are left as they are, and no locale is consulted.
#pragma once

#include <string>
#include <string_view>

namespace kavra {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = asciiLower(c);
    return lower;
}

}  // namespace kavra
