#include "base/error_text.hpp"

#include <cctype>
#include <cstring>

#include <asio/error.hpp>

namespace kavra {

std::string errnoText(int code) {
    std::string text = ::strerror(code);
    // Keep acronyms such as "I/O" as they are; lower-case only an ordinary first word.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string errorText(const std::error_code& ec) {
    // Asio reports operating-system errors in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
        return errnoText(ec.value());
    }
    return ec.message();
}

}  // namespace kavra
