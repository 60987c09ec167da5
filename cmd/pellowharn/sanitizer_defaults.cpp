// Defaults for a sanitizer build of the server. The thread sanitizer only
// reports a race and carries on, and the tests that drive the server watch
// its replies, not its standard error: stopping at the first report turns
// a race into a failure they see.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif
