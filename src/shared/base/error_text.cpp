#include "shared/base/error_text.hpp"

#include <cctype>
#include <cstring>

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
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return errnoText(ec.value());
    }
    return ec.message();
}

std::string errorText(const boost::system::error_code& ec) {
    // Asio reports operating-system errors in Boost's own categories.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return errnoText(ec.value());
    }
    return ec.message();
}

}  // namespace kavra
