// The connection-state handler over any drive name, flag byte and key data.
#include "fuzz_support.h"
#include "key_data_cache.h"
#include "usb_key_access.h"
#include "usb_key_sdk.h"

namespace {
FakeSdkControl sdk;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceTrace();
  sdk = LoadFakeSdkControl();
  // init fills the GetData slot that the handler calls.
  InitUsbKeyAccess();
  return 0;
}

// The input: the flag byte, then UTF-16 units: the drive name up to the first
// NUL unit, and after it the key data that GetData writes for the name's
// first unit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flag = data[0];
  WideText units = UnitsOf(data + 1, size - 1);
  size_t end = units.find(static_cast<WideChar>(0));
  WideText name = units.substr(0, end);
  WideText keyData = end == WideText::npos ? WideText() : units.substr(end + 1);

  sdk.reset();
  WideChar letter = name.empty() ? 0 : name[0];
  sdk.setKey(letter, keyData.data(), keyData.size(), 0);
  StoreKeyData(u"before");
  Check(OnConnectionState(name.c_str(), flag) == 0, "handler result");

  WideText written = keyData.substr(0, kKeyDataUnits);
  written = written.substr(0, written.find(static_cast<WideChar>(0)));
  if (flag != 1) {
    Check(CheckCache(nullptr).empty(), "a leave left text");
  } else if (written.empty()) {
    Check(CheckCache(nullptr) == "before", "an empty read changed the cache");
  } else {
    CheckCache(written.c_str());
  }
  return 0;
}
