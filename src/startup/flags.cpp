/*
 * Turns the program's arguments into flags, or into the text to print before a usage exit.
 * parseCommandLine walks the arguments from left to right, strips one or two dashes, splits off a
 * value after '=' and has parseBoolean or parseUnsigned read it; quoted puts a bad value into the
 * error line. The first error ends the walk, and the first argument that is not a flag ends it
 * without an error. A caller must look at exitWithUsage before using the flags, since those read
 * before an error stay set.
 */
#include "startup/flags.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace kavra {
namespace {

// The number parser's reasons, as the error line prints them.
constexpr std::string_view invalidSyntax = "invalid syntax";
constexpr std::string_view outOfRange = "value out of range";

// The value counts only while error is empty; a failure carries 0.
struct NumberResult {
    std::uint64_t value = 0;
    std::string_view error;
};

// An unsigned 64-bit number: decimal, hexadecimal after 0x or 0X, octal after a leading 0.
NumberResult parseUnsigned(std::string_view text) {
    unsigned base = 10;
    // A lone "0" stays decimal, so its only digit is not taken for a prefix. "0x" loses both its
    // characters here and then fails as empty.
    if (text.size() > 1 && text[0] == '0') {
        if (text[1] == 'x' || text[1] == 'X') {
            base = 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }
    if (text.empty()) return {0, invalidSyntax};
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return {0, invalidSyntax};
        }
        // Letters are read as digits in every base and limited here, so "08" fails as octal and
        // "1f" as decimal.
        if (digit >= base) return {0, invalidSyntax};
        // Tested before multiplying, because unsigned arithmetic would wrap silently. In base 10,
        // after 1844674407370955161 the digit 5 still fits and 6 does not.
        if (value > (UINT64_MAX - digit) / base) return {0, outOfRange};
        value = value * base + digit;
    }
    return {value, {}};
}

// Compares whole words, so "tRUE", "yes" and an empty text give nullopt, which the caller reports
// as an error.
std::optional<bool> parseBoolean(std::string_view text) {
    static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto word : yes) {
        if (text == word) return true;
    }
    for (auto word : no) {
        if (text == word) return false;
    }
    return std::nullopt;
}

// A text in double quotes with special characters escaped.
std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // Unsigned, so that a byte from 0x80 up is not a negative number below 0x20; such bytes are
    // copied as they are. Byte 0x1b becomes \x1b.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string usageText(const std::string& program) {
    return "Usage of " + program + ":\n"
           "  -debug\n"
           "    \tdebug go routines on exit\n"
           "  -port uint\n"
           "    \tport (default 12345)\n"
           "  -test\n"
           "    \tuse test stream\n";
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    const std::string program = args.empty() ? std::string() : args.front();
    auto fail = [&](const std::string& line) {
        outcome.exitWithUsage = true;
        outcome.errorOutput = line + "\n" + usageText(program);
        return outcome;
    };

    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // An empty argument, a lone "-" or a plain word ends the flags; it and what follows are
        // left unread.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the flags and is consumed
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + std::string(arg));
        }
        bool hasValue = false;
        std::string_view value;
        // Only the first '=' splits: "-port=80" gives the name "port" and the value "80".
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        if (name == "test" || name == "debug") {
            bool& flag = name == "test" ? outcome.flags.test : outcome.flags.debug;
            // A boolean flag does not take the next argument: in "-test false", test becomes true
            // and the word false ends the flags.
            if (!hasValue) {
                flag = true;
                continue;
            }
            auto parsed = parseBoolean(value);
            if (!parsed) {
                return fail("invalid boolean value " + quoted(value) + " for -" + std::string(name) +
                            ": " + std::string(invalidSyntax));
            }
            flag = *parsed;
        } else if (name == "port") {
            if (!hasValue) {
                if (i + 1 >= args.size()) return fail("flag needs an argument: -port");
                // Takes the next argument whatever it looks like, so "-port -test" fails with
                // "-test" as a bad number.
                value = args[++i];
            }
            auto number = parseUnsigned(value);
            if (!number.error.empty()) {
                return fail("invalid value " + quoted(value) + " for flag -port: " + std::string(number.error));
            }
            outcome.flags.port = static_cast<std::uint32_t>(number.value);
        } else if (name == "h" || name == "help") {
            // A request for help leaves the same way as an error, only without an error line.
            outcome.exitWithUsage = true;
            outcome.errorOutput = usageText(program);
            return outcome;
        } else {
            return fail("flag provided but not defined: -" + std::string(name));
        }
    }
    return outcome;
}

}  // namespace kavra
