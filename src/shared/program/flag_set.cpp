/*
 * Registers command-line flags and parses arguments into the caller's variables. Each add method
 * stores a flag with a setter that takes text and returns an empty string or the reason for
 * refusing it; parse finds the flag by name, works out its value text and calls that setter, so it
 * needs no knowledge of the target types. Flags must be registered before parse runs, and the
 * variables behind them must still exist then. A failed parse returns its error line followed by
 * the usage text, which is built from the same stored flags.
 */
#include "shared/program/flag_set.hpp"

#include "shared/program/go_duration.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kavra {
namespace {

// The number parser's reasons, as the error line prints them.
constexpr std::string_view invalidSyntax = "invalid syntax";
constexpr std::string_view outOfRange = "value out of range";

// An empty `error` means that `value` holds the number; a parsed 0 and a failure differ only in
// that.
struct NumberResult {
    std::uint64_t value = 0;
    std::string_view error;
};

// An unsigned 64-bit number: decimal, hexadecimal after 0x or 0X, octal after a leading 0.
NumberResult parseUnsigned(std::string_view text) {
    unsigned base = 10;
    // A lone "0" stays decimal; without the size check its only digit would be taken off as the
    // octal prefix.
    if (text.size() > 1 && text[0] == '0') {
        if (text[1] == 'x' || text[1] == 'X') {
            base = 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }
    // Reached by empty text and by a bare "0x", which has nothing left after its prefix.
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
        // Letters pass the tests above in every base, so this is what refuses "1a" in decimal and
        // "08" in octal.
        if (digit >= base) return {0, invalidSyntax};
        // Tests before multiplying, as the product itself would wrap. For 18446744073709551616 the
        // last step has value 1844674407370955161 and digit 6, where the limit is
        // 1844674407370955160, so it is out of range; a last digit of 5 still fits.
        if (value > (UINT64_MAX - digit) / base) return {0, outOfRange};
        value = value * base + digit;
    }
    return {value, {}};
}

// Only these exact spellings count: "yes", "on" or "tRUE" give no value, which the setter reports
// as a syntax error.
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
    // As unsigned char, bytes from 0x80 up stay above 0x20 and are copied unchanged, so UTF-8 text
    // survives. As negative values they would take the escape branch and index `hex` below zero.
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
                    // High half first: the escape byte 0x1B prints as \x1b.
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

void FlagSet::addBool(std::string name, bool& target, std::string usage) {
    bool* flag = &target;
    // The default shown by usage is the variable's value at registration, so callers set it before
    // adding the flag.
    flags_.push_back({std::move(name), Kind::boolean, std::move(usage), target ? "true" : "false",
                      [flag](std::string_view text) -> std::string {
                          auto parsed = parseBoolean(text);
                          if (!parsed) return std::string(invalidSyntax);
                          *flag = *parsed;
                          return {};
                      }});
}

void FlagSet::addUint(std::string name, std::uint32_t& target, std::string usage, std::uint64_t lowest,
                      std::uint64_t highest) {
    // The setter keeps this pointer, not a copy, and writes through it only once the text has
    // passed every check. A refused value leaves the variable as it was.
    std::uint32_t* number = &target;
    flags_.push_back({std::move(name), Kind::unsignedNumber, std::move(usage), std::to_string(target),
                      [number, lowest, highest](std::string_view text) -> std::string {
                          auto parsed = parseUnsigned(text);
                          if (!parsed.error.empty()) return std::string(parsed.error);
                          // Both bounds are allowed values. `highest` must itself fit in 32 bits,
                          // because the cast that follows keeps no more than that.
                          if (parsed.value < lowest || parsed.value > highest) return std::string(outOfRange);
                          *number = static_cast<std::uint32_t>(parsed.value);
                          return {};
                      }});
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds& target, std::string usage) {
    std::chrono::nanoseconds* duration = &target;
    // A zero duration gets no default text, so usage leaves out the "(default ...)" part.
    const std::string defaultText = target.count() == 0 ? std::string() : goDurationText(target);
    flags_.push_back({std::move(name), Kind::duration, std::move(usage), defaultText,
                      [duration](std::string_view text) -> std::string {
                          const auto parsed = parseGoDuration(text);
                          if (!parsed) return "parse error";
                          *duration = *parsed;
                          return {};
                      }});
}

// For targets the other add methods don't cover: `set` does its own parsing and storing, and must
// return an empty string on success, since parse takes any other text as the reason for failure.
void FlagSet::addValue(std::string name, std::function<std::string(std::string_view)> set, std::string usage) {
    flags_.push_back({std::move(name), Kind::value, std::move(usage), {}, std::move(set)});
}

std::string FlagSet::usage(const std::string& program) const {
    // Sorts pointers, so the listing is alphabetical while flags_ keeps its registration order.
    std::vector<const Flag*> sorted;
    for (const Flag& flag : flags_) sorted.push_back(&flag);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string text = "Usage of " + program + ":\n";
    for (const Flag* flag : sorted) {
        text += "  -" + flag->name;
        // A name in back quotes names the argument, and loses its quotes.
        std::string usage = flag->usage;
        std::string argument;
        const auto open = usage.find('`');
        // With no opening quote, `close` becomes npos too, so the single test below covers a
        // missing pair and a lone quote alike.
        const auto close = open == std::string::npos ? open : usage.find('`', open + 1);
        if (close != std::string::npos) {
            // The usage "write to `file` at exit" gives the argument "file" and the text "write to
            // file at exit".
            argument = usage.substr(open + 1, close - open - 1);
            usage = usage.substr(0, open) + argument + usage.substr(close + 1);
        } else if (flag->kind == Kind::unsignedNumber) {
            argument = "uint";
        } else if (flag->kind == Kind::duration) {
            argument = "duration";
        } else if (flag->kind == Kind::value) {
            argument = "value";
        }
        if (!argument.empty()) text += " " + argument;
        text += "\n    \t" + usage;
        // False, zero and empty defaults are not worth showing.
        if (flag->defaultText != "false" && flag->defaultText != "0" && !flag->defaultText.empty())
            text += " (default " + flag->defaultText + ")";
        text += "\n";
    }
    return text;
}

FlagErrors FlagSet::parse(const std::vector<std::string>& args) {
    FlagErrors outcome;
    const std::string program = args.empty() ? std::string() : args.front();
    // Variables set by earlier arguments keep their new values when a later one fails.
    auto fail = [&](const std::string& line) {
        outcome.exitWithUsage = true;
        outcome.errorOutput = line + "\n" + usage(program);
        return outcome;
    };

    // Starts at 1 because the first argument is the program's name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // The first argument that is not a flag ends parsing, and so does a lone "-".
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
        // Only the first "=" splits, so -name=a=b gives the value "a=b". With -name= the value is
        // present but empty, and no further argument is taken.
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
        if (flag == flags_.end()) {
            // Checked only after the search, so a registered flag called h or help takes
            // precedence over the built-in help.
            if (name == "h" || name == "help") {
                outcome.exitWithUsage = true;
                outcome.errorOutput = usage(program);
                return outcome;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (flag->kind == Kind::boolean) {
            // A boolean never takes the next argument: in "-v false" the flag becomes true and
            // "false" ends parsing. Turning it off needs -v=false.
            if (!hasValue) {
                flag->set("true");
                continue;
            }
            if (std::string reason = flag->set(value); !reason.empty())
                return fail("invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": " + reason);
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // increment keeps the loop from reading it again as a flag.
            value = args[++i];
        }
        if (std::string reason = flag->set(value); !reason.empty())
            return fail("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " + reason);
    }
    return outcome;
}

}  // namespace kavra
