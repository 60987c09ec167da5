/*
 * Composes each failure text left to right in one string, then moves it into the Failure. Both
 * system-call wordings end through append_call, and both lookup wordings come from the
 * three-argument lookup_failure.
 */
#include "serving/base/failure_text.h"

#include <string>

#include "serving/base/errno_text.h"

namespace serving::base {
namespace {

// Adds to what text already holds, so socket_failure can write its prefix first; an err without a
// description ends as "errno N".
void append_call(std::string& text, std::string_view call, int err) {
  text.append(call);
  text += ": ";
  text.append(errno_text(err));
}

}  // namespace

Failure call_failure(std::string_view call, int err) {
  std::string text;
  append_call(text, call, err);
  return Failure(std::move(text));
}

Failure socket_failure(std::string_view op, std::string_view address, std::string_view call,
                       int err) {
  std::string text(op);
  text += " tcp ";
  text.append(address);
  text += ": ";
  append_call(text, call, err);
  return Failure(std::move(text));
}

Failure lookup_failure(std::string_view name, std::string_view reason) {
  // The empty server makes the overload below leave out " on SERVER".
  return lookup_failure(name, {}, reason);
}

Failure lookup_failure(std::string_view name, std::string_view server, std::string_view reason) {
  std::string text = "lookup ";
  text.append(name);
  if (!server.empty()) {
    text += " on ";
    text.append(server);
  }
  text += ": ";
  text.append(reason);
  return Failure(std::move(text));
}

Failure address_failure(std::string_view address, std::string_view reason) {
  std::string text = "address ";
  text.append(address);
  text += ": ";
  text.append(reason);
  return Failure(std::move(text));
}

}  // namespace serving::base
