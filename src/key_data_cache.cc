#include "key_data_cache.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace {

char cacheData[kCacheSize];
// The length of the text in cacheData, kept beside it so that a read needs
// no scan for the terminator.
size_t cacheLength;

// The cache lock. It is only ever held for a copy of at most 100 bytes, so a
// spin lock costs less than a system mutex; a waiter gives up its time slice
// while it waits, in case the holder was preempted.
std::atomic<bool> cacheLocked{false};

void LockCache() {
  while (cacheLocked.exchange(true, std::memory_order_acquire)) {
    while (cacheLocked.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

void UnlockCache() { cacheLocked.store(false, std::memory_order_release); }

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

  LockCache();
  memcpy(cacheData, utf8.get(), length);
  cacheData[length] = '\0';
  cacheLength = length;
  UnlockCache();
}

void ClearKeyData() {
  LockCache();
  memset(cacheData, 0, sizeof cacheData);
  cacheLength = 0;
  UnlockCache();
}

size_t ReadKeyData(char (&text)[kCacheSize]) {
  LockCache();
  memcpy(text, cacheData, sizeof cacheData);
  size_t length = cacheLength;
  UnlockCache();
  return length;
}
