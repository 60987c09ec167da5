#pragma once
// SERVING_ASSERT(condition, "what the caller broke"): checks a precondition
// a header states ("requires is_open()", "only before serving starts",
// "only on the worker's thread"), or what a unit holds by construction.
//
// On in builds without NDEBUG (the debug, sanitizer and fuzz builds): a
// broken condition writes one line, "<file>:<line>: assertion failed:
// <what> (<condition>)", to standard error (with the stack, in the
// sanitizer builds) and aborts with SIGABRT's default action restored, so
// that it ends as a crash, not as the program's own SIGABRT handling; a
// test or a fuzzer stops at the caller's mistake instead of somewhere after
// it. Off in
// the release builds, where the condition is not evaluated (it must have no
// side effects); whatever the release build does about the broken condition
// stays the code's own business, as if the assertion were not there.

namespace serving::base {

[[noreturn]] void assertion_failed(const char* file, int line, const char* what,
                                   const char* condition) noexcept;

}  // namespace serving::base

#ifdef NDEBUG
#define SERVING_ASSERT(condition, what) static_cast<void>(sizeof(!(condition)))
#else
#define SERVING_ASSERT(condition, what) \
  ((condition) ? static_cast<void>(0)   \
               : ::serving::base::assertion_failed(__FILE__, __LINE__, what, #condition))
#endif
