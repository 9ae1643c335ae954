// Checks shared by the fuzz targets. A failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#ifndef USBKEY_TEST_FUZZ_SUPPORT_H_
#define USBKEY_TEST_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_sdk.h"
#include "platform.h"

using WideText = std::basic_string<WideChar>;

// Aborts with a message unless `condition` holds.
void Check(bool condition, const char* what);

// Reads the input as little-endian UTF-16 code units.
WideText UnitsOf(const uint8_t* data, size_t size);

// Checks the cache's invariants and returns its text: NUL-terminated within
// its 100 bytes, valid UTF-8, and, when `stored` is not null, the longest
// prefix of stored's UTF-8 form that ends on a whole character within 99
// bytes.
std::string CheckCache(const WideChar* stored);

// The fake SDK's control functions, from the library on the search path.
struct FakeSdkControl {
  FakeSdkResetFunction reset;
  FakeSdkSetDrivesFunction setDrives;
  FakeSdkSetKeyFunction setKey;
};
FakeSdkControl LoadFakeSdkControl();

// Sends the trace lines to the null device, once.
void SilenceTrace();

#endif  // USBKEY_TEST_FUZZ_SUPPORT_H_
