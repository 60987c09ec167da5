// pellowharn: the morlandix greeting service. Announces itself, listens on
// ADDR (":8080" when unset or empty) and answers "/hello" with its name and
// version; every other path gets the router's own replies.

#include <unistd.h>

#include <new>
#include <string>
#include <string_view>

#include "serving/base/logger.h"
#include "serving/base/quote.h"
#include "serving/base/std_stream.h"
#include "serving/http/router.h"
#include "serving/process.h"
#include "serving/server.h"
#include "version.h"

extern char** environ;

namespace {

constexpr std::string_view kDefaultAddress = ":8080";

// The greeting never depends on the request, so its body is made once.
const std::string& greeting_body() {
  static const std::string body = [] {
    std::string text = R"({"message":"hello from morlandix","version":)";
    serving::base::append_quoted(text, Version);
    text.push_back('}');
    return text;
  }();
  return body;
}

// Ignores the request entirely (method, target, headers and body); sets no
// status and no header, so the server frames it as a 200 text reply.
void greet(serving::http::ReplyStream& reply, const serving::http::RequestHead&) {
  reply.write(greeting_body());
}

// The first ADDR entry of the environment, verbatim; a later duplicate
// does not count.
std::string_view listening_address() {
  constexpr std::string_view kPrefix = "ADDR=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kPrefix)) {
      const std::string_view value = text.substr(kPrefix.size());
      return value.empty() ? kDefaultAddress : value;
    }
  }
  return kDefaultAddress;
}

}  // namespace

int main() {
  serving::ensure_standard_descriptors();
  serving::install_signal_dispositions();
  serving::raise_descriptor_limit();
  serving::base::load_time_zone();
  // Serving catches what the connections cannot have; this catches what
  // start-up and the accept loop's own texts cannot.
  try {
    greeting_body();
    serving::http::default_router().handle("/hello", greet);
    const std::string_view address = listening_address();
    // Printed before any socket exists: the address as given, not as bound.
    std::string banner = "morlandix ";
    banner.append(Version);
    banner.append(" listening on ");
    banner.append(address);
    banner.push_back('\n');
    serving::base::write_std_stream(STDOUT_FILENO, banner);
    serving::exit_with_failure(serving::serve(address, serving::http::default_router()));
  } catch (const std::bad_alloc&) {
    serving::exit_with_failure(serving::base::Failure(serving::base::kOutOfMemory));
  }
}
