// Key data of any length and content, stored and read back.
#include "fuzz_support.h"
#include "key_data_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WideText text = UnitsOf(data, size);
  // StoreKeyData takes a NUL-terminated string: the text ends at its first
  // NUL unit.
  char stored[kCacheSize];
  size_t length = StoreKeyData(text.c_str(), stored);
  Check(CheckCache(text.c_str()) == std::string(stored, length) &&
            stored[length] == '\0',
        "StoreKeyData gave back other text than the cache holds");
  ClearKeyData();
  Check(CheckCache(nullptr).empty(), "ClearKeyData left text");
  return 0;
}
