#pragma once
// The content type of a reply whose handler named none, derived from the
// first bytes of its body: the usual signature table of the web's MIME
// sniffing rules (markup, documents, images, archives), then text or binary.

#include <string_view>

namespace serving::http {

// Looks at no more than the first 512 bytes. Never fails: unknown binary
// data is "application/octet-stream", anything else "text/plain; charset=utf-8".
std::string_view sniff_content_type(std::string_view body);

}  // namespace serving::http
