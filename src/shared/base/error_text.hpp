// System error descriptions in the server's own wording: lower-case first letter,
// as in "address already in use" or "broken pipe".
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <system_error>

namespace kavra {

std::string errnoText(int code);
std::string errorText(const std::error_code& ec);
std::string errorText(const boost::system::error_code& ec);

}  // namespace kavra
