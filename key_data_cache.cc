#include "key_data_cache.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

char cacheData[kCacheSize];
std::mutex cacheLock;

// Returns the length of the longest prefix of the UTF-8 text `text` (of
// `length` bytes) that fits in `limit` bytes and ends on a whole character.
size_t WholeCharacterPrefix(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // A continuation byte at the cut belongs to a character that started
  // before it; step back to that character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return cut;
}

}  // namespace

void StoreKeyData(const WideChar* text) {
  int size = ConvertToUtf8(text, nullptr, 0);
  if (size <= 0) return;
  std::unique_ptr<char[]> utf8(new char[size]);
  if (ConvertToUtf8(text, utf8.get(), size) != size) return;
  size_t length = WholeCharacterPrefix(utf8.get(), size - 1, kCacheSize - 1);

  std::lock_guard<std::mutex> guard(cacheLock);
  memcpy(cacheData, utf8.get(), length);
  cacheData[length] = '\0';
}

void ClearKeyData() {
  std::lock_guard<std::mutex> guard(cacheLock);
  memset(cacheData, 0, sizeof cacheData);
}

size_t ReadKeyData(char (&text)[kCacheSize]) {
  {
    std::lock_guard<std::mutex> guard(cacheLock);
    memcpy(text, cacheData, sizeof cacheData);
  }
  return strlen(text);
}
