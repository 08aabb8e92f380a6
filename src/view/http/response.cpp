#include "view/http/response.hpp"

namespace kavra::view {

namespace {

std::string_view reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string statusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) + "\r\n";
}

// What every response says: the browser is not to guess another type than the one given.
constexpr std::string_view commonHeaders = "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";

}  // namespace

std::string errorResponse(int status, bool headOnly) {
    const std::string body = std::string(reasonOf(status)) + "\n";
    std::string text = statusLine(status);
    // HTTP requires a 405 to list the methods allowed; the list has to agree with what
    // Site::answer lets through.
    if (status == 405) text += "Allow: GET, HEAD\r\n";
    // The length is the body's even when `headOnly` leaves the body out, since HEAD describes what
    // GET would send: a 404 has "Not Found" and a newline, so 10 either way.
    text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += commonHeaders;
    text += "\r\n";
    if (!headOnly) text += body;
    return text;
}

std::string textResponse(int status, std::string_view line, bool headOnly) {
    const std::string body = std::string(line) + "\n";
    std::string text = statusLine(status);
    text += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += commonHeaders;
    text += "\r\n";
    if (!headOnly) text += body;
    return text;
}

std::string contentResponse(std::string_view contentType, std::string_view body, bool headOnly) {
    std::string text = statusLine(200);
    text += "Content-Type: " + std::string(contentType) + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-cache\r\n";
    text += commonHeaders;
    text += "\r\n";
    if (!headOnly) text += body;
    return text;
}

std::string streamHead(std::string_view contentType, std::string_view moreHeaders) {
    std::string text = statusLine(200);
    text += "Content-Type: " + std::string(contentType) + "\r\nCache-Control: no-store\r\n";
    text += moreHeaders;
    text += commonHeaders;
    text += "\r\n";
    return text;
}

std::string downloadHead(std::string_view contentType, std::uint64_t length, std::string_view fileName) {
    std::string text = statusLine(200);
    // `fileName` goes between the quotes unescaped, so a quote or line break in it would change
    // the header; `length` must match the bytes sent afterwards.
    text += "Content-Type: " + std::string(contentType) + "\r\nContent-Length: " + std::to_string(length) +
            "\r\nContent-Disposition: attachment; filename=\"" + std::string(fileName) + "\"\r\n";
    text += commonHeaders;
    text += "\r\n";
    return text;
}

}  // namespace kavra::view
