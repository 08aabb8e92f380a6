// The responses kavra-view writes, as their bytes on the wire. Every connection carries
// one request and closes after its response (a stream's response never ends), so every
// head says "Connection: close" and none needs a body's framing beyond its length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavra::view {

// A short text/plain response naming the status: 400, 403, 404, 405 (with the methods
// allowed), 431, 503. With `headOnly`, the head alone, as the answer to HEAD.
std::string errorResponse(int status, bool headOnly = false);

// `status` with a line of text that says what was wrong, for a person who typed the URL.
std::string textResponse(int status, std::string_view line, bool headOnly = false);

// 200 with the body, its type and its length; the body left out for HEAD.
std::string contentResponse(std::string_view contentType, std::string_view body, bool headOnly = false);

// 200 for a body that goes on for as long as the connection lasts: no length, no caching.
// `moreHeaders` are whole lines, each ending in CRLF.
std::string streamHead(std::string_view contentType, std::string_view moreHeaders = {});

// 200 for a download of `length` bytes of `contentType`, saved as `fileName` (letters,
// digits, '-', '_', '.' only).
std::string downloadHead(std::string_view contentType, std::uint64_t length, std::string_view fileName);

}  // namespace kavra::view
