#pragma once
// Request targets as URLs: the decoding the HTTP proxy and the start lines need, and the
// encoding of the absolute form (RFC 9112 section 3.2).

#include <string>
#include <string_view>

namespace corvan {

// Splits a request target into scheme, host (with its port, as written) and path:
//  "http:" or "https:" (any case): the scheme, "//" skipped when present, the host up to the
//    next '/', the path from that '/';
//  "scheme://host/path" for any other scheme of letters, digits, '+', '-' and '.';
//  "//host/path": host and path, no scheme;
//  "/path", "*", "./x", "../x": a path only;
//  "host:port" or "host:port/path" with a numeric port (the CONNECT form; "[ipv6]:port" too):
//    host and path;
//  anything else: a path only.
// Never fails; the parts not present are empty.
void DecodeURL(std::string_view url, std::string& protocol, std::string& host, std::string& path);

// target without the user information of its authority (the "user:password@" before the
// host of "scheme://user:password@host/path", "//user@host/path" or "user:pw@host:port"), so
// it can be shown or stored without the credentials; anything else unchanged.
std::string TargetWithoutUserInfo(std::string_view target);
// Whether target's authority has user information (the part TargetWithoutUserInfo removes).
bool HasUserInfo(std::string_view target);

// A request line as a log may hold it: the user information of its target removed
// (TargetWithoutUserInfo) and every control character (below 0x20, and 0x7F) written as
// "%XX" (upper-case hexadecimal), so a line break in it cannot start a line of its own.
std::string RequestLineForLog(std::string_view requestLine);

// The absolute form: the scheme lower-cased ("http" when empty) followed by "://" for http and
// https or ":" for any other, the host, then the path with "/" put in front unless it begins
// with '/', ',', ':', '@' or '\'.
std::string EncodeURL(std::string_view protocol, std::string_view host, std::string_view path);

} // namespace corvan
