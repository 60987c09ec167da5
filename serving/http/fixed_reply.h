#pragma once
// The fixed replies that the connection handling writes straight to the
// connection when a request head cannot be served. Each is a complete response: status line,
// the header block below, an empty line and a short text body, always
// "HTTP/1.1" whatever the request said, with no Date and no Content-Length;
// the connection is closed after it.
//
// The bytes are built at compile time and live in static storage: returning
// one allocates nothing and the views stay valid for the whole program.

#include <string_view>

#include "serving/http/request_head.h"

namespace serving {

// The header block between the status line and the body of every fixed
// reply, with the line end before it and the empty line after it.
inline constexpr std::string_view kFixedReplyHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The reply for a head that cannot be parsed for the given reason.
// kBadRequest: "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"
// (103 bytes).
// kMissingHost, kMalformedHost, kInvalidHeaderName (400, "Bad Request") and
// kUnsupportedVersion (505, "HTTP Version Not Supported"): the format
// "HTTP/1.1 %d %s: %s%s%d %s: %s" filled with code, reason, text, headers,
// code, reason, text.
// kUnsupportedTransferEncoding: "HTTP/1.1 %d %s%sUnsupported transfer
// encoding" filled with 501, "Not Implemented", headers.
std::string_view fixed_reply(HeadError error);

// The reply for a head over the byte limit (143 bytes); the caller then
// half-closes, waits 500 ms and closes.
std::string_view head_too_large_reply();

}  // namespace serving
