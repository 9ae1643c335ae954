// The C++ tests' platform layer is this platform's own, with its symbol
// lookups logged on their way through: the build renames the two lookup
// functions of platform_posix.cc or platform_win.cc, and lookup_log.cc
// defines them in their place, so that a test sees which names init looks
// up, in which order and how.
#ifndef USBKEY_TEST_LOOKUP_LOG_H_
#define USBKEY_TEST_LOOKUP_LOG_H_

#include <string>
#include <vector>

// The lookups since the last ForgetLookups(), one entry each: "Name" for
// the plain name alone (ResolveSymbol), "Name N" for an entry point whose
// arguments take N bytes (ResolveEntryPoint, which on Windows tries the
// decorated names too).
std::vector<std::string> Lookups();
void ForgetLookups();

#endif  // USBKEY_TEST_LOOKUP_LOG_H_
