// The announced instance name and TXT entry, formed from the host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavra {

// Unicode simple lower-case mapping of UTF-8 text; bytes that are not UTF-8 stay as they
// are.
std::string lowerCase(std::string_view text);

// `name` "@" `hostname`, lower-cased as a whole: "Kavra" and "CamHost" give kavra@camhost.
std::string formInstanceName(std::string_view name, std::string_view hostname);

// The one TXT entry, "host=" and the host name in its reported case.
std::vector<std::string> formTxt(std::string_view hostname);

}  // namespace kavra
