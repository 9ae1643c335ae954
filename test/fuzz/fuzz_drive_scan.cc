// init's drive scan over any drive list and any key data that the fake SDK
// returns, with or without terminators.
#include <map>

#include "fuzz_support.h"
#include "key_data_cache.h"
#include "usb_key_access.h"

namespace {
FakeSdkControl sdk;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceTrace();
  sdk = LoadFakeSdkControl();
  return 0;
}

// The input: a drive list length (two bytes, up to 1100 units), the list,
// then key data that each listed letter gets a slice of, each slice's length
// chosen by the letter, so that drives write texts of different lengths.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t listLength = (data[0] | data[1] << 8) % 1100;
  WideText units = UnitsOf(data + 2, size - 2);
  WideText drives = units.substr(0, listLength);
  WideText keyData = units.substr(drives.size());

  sdk.reset();
  sdk.setDrives(drives.data(), drives.size());
  std::map<WideChar, bool> seen;
  for (WideChar letter : drives) {
    if (seen[letter]) continue;
    seen[letter] = true;
    size_t start = keyData.empty() ? 0 : letter % keyData.size();
    size_t length = (letter * 7u) % 600u;
    WideText slice = keyData.substr(start, length);
    sdk.setKey(letter, slice.data(), slice.size(), letter);
  }
  ClearKeyData();
  InitUsbKeyAccess();
  CheckCache(nullptr);
  return 0;
}
