#pragma once
// The fixed replies that the connection handling writes straight to the
// connection when a request head cannot be served. Each is a complete
// response: status line, the header block below, an empty line and a short
// text body, always
// "HTTP/1.1" whatever the request said, with no Date and no Content-Length;
// the connection is closed after it.
//
// The bytes are built at compile time and live in static storage: returning
// one allocates nothing and the views stay valid for the whole program.

#include <string_view>

#include "serving/http/request_head.h"

namespace serving::http {

// The header block between the status line and the body of every fixed
// reply, with the line end before it and the empty line after it.
inline constexpr std::string_view kFixedReplyHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The reply for a head that cannot be parsed for the given reason, with
// CODE's reason phrase (status_text) as PHRASE and the error's
// head_error_text as TEXT:
// kBadRequest (400): "HTTP/1.1 CODE PHRASE" + headers + "CODE PHRASE"
// (103 bytes).
// kMissingHost, kMalformedHost, kInvalidHeaderName (400) and
// kUnsupportedVersion (505): "HTTP/1.1 CODE PHRASE: TEXT" + headers +
// "CODE PHRASE: TEXT".
// kUnsupportedTransferEncoding (501): "HTTP/1.1 CODE PHRASE" + headers +
// "TEXT".
std::string_view fixed_reply(HeadError error);

// The reply for a head over the byte limit (143 bytes); the caller then
// half-closes, waits 500 ms and closes.
std::string_view head_too_large_reply();

}  // namespace serving::http
