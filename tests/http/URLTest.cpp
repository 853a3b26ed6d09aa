#include "http/URL.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace corvan;

namespace {
std::tuple<std::string, std::string, std::string> Decode(std::string_view url) {
    std::string protocol, host, path;
    DecodeURL(url, protocol, host, path);
    return {protocol, host, path};
}
using Parts = std::tuple<std::string, std::string, std::string>;
} // namespace

TEST(URL, DecodesTheTargetForms) {
    EXPECT_EQ(Decode("http://host1/a"), Parts("http", "host1", "/a"));
    EXPECT_EQ(Decode("HTTPS://h:8443/x?y=1"), Parts("HTTPS", "h:8443", "/x?y=1"));
    EXPECT_EQ(Decode("http://host1"), Parts("http", "host1", ""));
    EXPECT_EQ(Decode("http:host1/a"), Parts("http", "host1", "/a")); // "//" is optional
    EXPECT_EQ(Decode("ftp://f.example/pub"), Parts("ftp", "f.example", "/pub"));
    EXPECT_EQ(Decode("//h/p"), Parts("", "h", "/p"));
    EXPECT_EQ(Decode("/just/a/path"), Parts("", "", "/just/a/path"));
    EXPECT_EQ(Decode("*"), Parts("", "", "*"));
    EXPECT_EQ(Decode("../up"), Parts("", "", "../up"));
    EXPECT_EQ(Decode("./here"), Parts("", "", "./here"));
    EXPECT_EQ(Decode("secure.example:443"), Parts("", "secure.example:443", ""));
    EXPECT_EQ(Decode("h:8080/p"), Parts("", "h:8080", "/p"));
    EXPECT_EQ(Decode("host1/a"), Parts("", "", "host1/a")); // no scheme, no port: a path
    EXPECT_EQ(Decode("h:abc"), Parts("", "", "h:abc"));
    // IPv6 literals in brackets, their colons no port.
    EXPECT_EQ(Decode("http://[2001:db8::1]:8080/a"), Parts("http", "[2001:db8::1]:8080", "/a"));
    EXPECT_EQ(Decode("[2001:db8::1]:443"), Parts("", "[2001:db8::1]:443", ""));
    EXPECT_EQ(Decode("[::1]"), Parts("", "", "[::1]")); // no port: not the CONNECT form
    EXPECT_EQ(Decode(""), Parts("", "", ""));
}

TEST(URL, EncodesTheAbsoluteForm) {
    EXPECT_EQ(EncodeURL("", "h", "/a"), "http://h/a");
    EXPECT_EQ(EncodeURL("HTTPS", "h:443", ""), "https://h:443/");
    EXPECT_EQ(EncodeURL("http", "h", "a"), "http://h/a");
    EXPECT_EQ(EncodeURL("mailto", "x", "@y"), "mailto:x@y");
    EXPECT_EQ(EncodeURL("http", "h", ":8/x"), "http://h:8/x");
}

TEST(URL, LoggedRequestLinesLoseCredentialsAndCannotBreakTheLine) {
    EXPECT_EQ(RequestLineForLog("GET http://user:secret@host:81/p@x?q HTTP/1.1"),
              "GET http://host:81/p@x?q HTTP/1.1");
    EXPECT_EQ(RequestLineForLog("GET //a:b@c@host/ HTTP/1.0"), "GET //host/ HTTP/1.0");
    EXPECT_EQ(RequestLineForLog("CONNECT u:p@host:443 HTTP/1.1"), "CONNECT host:443 HTTP/1.1");
    EXPECT_EQ(RequestLineForLog("GET /mail@example HTTP/1.1"), "GET /mail@example HTTP/1.1");
    EXPECT_EQ(RequestLineForLog("GET http://u@h"), "GET http://h");
    // A bare line break (or any control character) cannot start a forged line.
    EXPECT_EQ(RequestLineForLog("GET /a\r12:00:00 10.0.0.1 200 5 1 GET /b\n\t\x7f HTTP/1.1"),
              "GET /a%0D12:00:00 10.0.0.1 200 5 1 GET /b%0A%09%7F HTTP/1.1");
}
