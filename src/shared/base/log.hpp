// The log facility and the plain console lines.
//
// Every log entry goes to standard error as "YYYY/MM/DD HH:MM:SS message", formatted
// whole and written with one write(2) under the facility's lock, so entries from the
// loop thread and from start-up's thread never interleave. Plain lines carry no prefix.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavra {

// An error as the system reports it: printed as its message text. Above the system's edge
// a step that can fail returns std::optional<Error>, and only the top (start-up, or the
// task that owns the failure) turns it into a line (doc/code.md).
struct Error {
    std::string text;
};

inline std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text; }

namespace detail {

template <class T>
constexpr bool isString = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void appendValue(std::string& out, const T& value) {
    if constexpr (isString<T>) {
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char>) {
        out += std::to_string(static_cast<int>(value));
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(value);
    } else {
        std::ostringstream s;
        s << value;
        out += s.str();
    }
}

// Operands with one space between every two, then a newline.
template <class... A>
std::string joinLine(const A&... args) {
    std::string out;
    bool first = true;
    ((first ? void() : void(out += ' '), first = false, appendValue(out, args)), ...);
    out += '\n';
    return out;
}


}  // namespace detail

// The local date and time prefix of a log entry, with its trailing space.
std::string logPrefix();

// Writes a prepared log message (prefix added here) with one write under the lock.
void writeLogEntry(std::string_view message);

// Writes text to a descriptor whole, under the same lock. A broken standard output or
// standard error ends the process the default way, by SIGPIPE.
void writeConsole(int fd, std::string_view text);

// Something happened: one log entry, its operands spaced by one blank.
template <class... A>
void logEvent(const A&... args) {
    writeLogEntry(detail::joinLine(args...));
}

// A block of text the caller formatted (debug mode's dump) as one log entry; a newline
// is added only when it does not end with one.
void logBlock(std::string_view text);

// Writes a prepared log message as the process's last entry and ends the process at
// once with status 1: nothing is stopped or released first. The lock is held to the
// end, so a failure on another thread at the same moment adds no second line.
[[noreturn]] void writeFatalEntry(std::string_view message);

// The server cannot go on: one log entry saying why, then exit status 1.
template <class... A>
[[noreturn]] void fatal(const A&... args) {
    writeFatalEntry(detail::joinLine(args...));
}

// A line for whoever started the server, on standard output and without the log's
// prefix: a bad flag value, a listener that cannot open, a failed accept.
template <class... A>
void tell(const A&... args) {
    writeConsole(1, detail::joinLine(args...));
}

// A plain line on standard error, without the log's prefix: why a registration with
// the Avahi daemon failed, before the server falls back to its own responder.
template <class... A>
void warn(const A&... args) {
    writeConsole(2, detail::joinLine(args...));
}

}  // namespace kavra
