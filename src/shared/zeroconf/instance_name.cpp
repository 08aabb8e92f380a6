/*
 * Joins the service name and the host name with an @ and lower-cases the result, and forms the TXT
 * entry. Lower-casing walks the text one UTF-8 sequence at a time: decodeOne makes a code point,
 * lowerCodePoint maps it and appendUtf8 writes it back. Bytes that do not decode are copied
 * singly, so the walk always moves forward.
 */
#include "shared/zeroconf/instance_name.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace kavra {
namespace {

// glibc's C.UTF-8 locale maps by Unicode's simple case mapping, independently of the
// locale the process runs in.
locale_t unicodeLocale() {
    // Made once, on first use, and never freed. If the system lacks this locale it stays null, and
    // lowerCodePoint then maps ASCII only.
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// One well-formed UTF-8 sequence at the front of `text`, or nothing.
std::optional<Decoded> decodeOne(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs non-empty text, which the loop condition in lowerCase provides.
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                                    : lead >= 0xE0 && lead < 0xF0   ? 3
                                    : lead >= 0xF0 && lead < 0xF5   ? 4
                                                                    : 0;
    if (length == 0 || length > text.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte. For C3 84 the length is 2, the mask 0x1F and the
    // result 3; the loop then makes (3 << 6) | 4 = 0xC4.
    char32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // Indexed by length: a sequence longer than its code point needs, such as E0 80 80 for 0, is
    // refused, as are surrogates.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return std::nullopt;
    return Decoded{codePoint, length};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t lowerCodePoint(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    if (c < 0x80 || unicodeLocale() == locale_t{}) return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), unicodeLocale()));
}

}  // namespace

std::string lowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto decoded = decodeOne(text);
        if (!decoded) {
            // Skips one byte only, so a valid sequence right behind a broken one is still decoded.
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        appendUtf8(out, lowerCodePoint(decoded->codePoint));
        text.remove_prefix(decoded->length);
    }
    return out;
}

std::string formInstanceName(std::string_view name, std::string_view hostname) {
    std::string joined(name);
    joined += '@';
    joined += hostname;
    return lowerCase(joined);
}

std::vector<std::string> formTxt(std::string_view hostname) {
    return {"host=" + std::string(hostname)};
}

}  // namespace kavra
