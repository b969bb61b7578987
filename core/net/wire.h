#pragma once
// Pure pieces of HTTP/1.1 framing, kept apart so they can be tested as tables.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http.h"

namespace wf::net {

// 0 when the request's framing is acceptable, else the status to refuse it
// with before closing: more than one Host, a missing Host on HTTP/1.1, a
// repeated or malformed Content-Length, Content-Length together with
// Transfer-Encoding (400), or a transfer coding other than chunked (501).
int checkFraming(const Request& req);

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/a?b") and the absolute form ("http://h/a?b"). False for a
// target that is neither, or whose path has a malformed percent escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The current time, or the given one, as an HTTP date (RFC 9110
// IMF-fixdate).
std::string httpDate();
std::string httpDate(std::time_t t);
// An HTTP date in any of the three forms a recipient must read (IMF-fixdate,
// RFC 850, asctime); nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace wf::net
