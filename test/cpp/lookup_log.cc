#include "lookup_log.h"

#include "platform.h"

// The platform layer's own lookups, under the names that the build gives
// them in the tests' copy of it.
void* PlatformResolveSymbol(void* library, const char* name);
void* PlatformResolveEntryPoint(void* library, const char* name,
                                unsigned argumentBytes);

namespace {

// Written and read on the test's own thread only: init looks up its entry
// points before it starts the SDK.
std::vector<std::string> lookups;

}  // namespace

std::vector<std::string> Lookups() { return lookups; }

void ForgetLookups() { lookups.clear(); }

void* ResolveSymbol(void* library, const char* name) {
  lookups.push_back(name);
  return PlatformResolveSymbol(library, name);
}

void* ResolveEntryPoint(void* library, const char* name,
                        unsigned argumentBytes) {
  lookups.push_back(std::string(name) + " " + std::to_string(argumentBytes));
  return PlatformResolveEntryPoint(library, name, argumentBytes);
}
