#include "key_data_cache.h"

#include <atomic>
#include <cstring>

namespace {

char cacheData[kCacheSize];
// The length of the text in cacheData, kept beside it so that a read needs
// no scan for the terminator.
size_t cacheLength;
// Advanced under the lock by every store and clear; read without it by
// KeyDataGeneration.
std::atomic<uint64_t> cacheGeneration{0};

StaticLock cacheLock = STATIC_LOCK_INITIALIZER;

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

void AdvanceGeneration() {
  cacheGeneration.store(cacheGeneration.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
}

}  // namespace

size_t StoreKeyData(const WideChar* text, char* stored) {
  // UTF-8 takes at most three bytes per unit (a pair of units takes four);
  // the buffer is on the stack, so that a store on the SDK's thread never
  // allocates.
  char utf8[3 * kCacheSize];

  // Every unit takes at least one byte of UTF-8, so what lies beyond the
  // first 100 units starts past the cache's 99 bytes and can never show.
  // The units are copied as bytes on the way: ASCII, the usual key data, is
  // its own UTF-8.
  size_t units = 0;
  WideChar allBits = 0;
  for (; units < kCacheSize && text[units] != 0; ++units) {
    allBits |= text[units];
    utf8[units] = static_cast<char>(text[units]);
  }
  // An empty text counts as ASCII: its size is 0, and the cache keeps what
  // it held, as for a text that cannot be converted.
  bool ascii = allBits < 0x80;
  size_t size = ascii ? units : ConvertToUtf8(text, units, utf8, sizeof utf8);
  size_t length = WholeCharacterPrefix(utf8, size, kCacheSize - 1);

  AcquireLock(&cacheLock);
  if (size != 0) {
    memcpy(cacheData, utf8, length);
    cacheData[length] = '\0';
    cacheLength = length;
    AdvanceGeneration();
  }
  size_t held = cacheLength;
  if (stored != nullptr) memcpy(stored, cacheData, held + 1);
  ReleaseLock(&cacheLock);
  return held;
}

void ClearKeyData(void) {
  AcquireLock(&cacheLock);
  memset(cacheData, 0, sizeof cacheData);
  cacheLength = 0;
  AdvanceGeneration();
  ReleaseLock(&cacheLock);
}

size_t ReadKeyData(char* text, size_t size, uint64_t* generation) {
  if (size == 0) return 0;
  AcquireLock(&cacheLock);
  size_t length = cacheLength < size ? cacheLength : size - 1;
  memcpy(text, cacheData, length);
  if (generation != nullptr)
    *generation = cacheGeneration.load(std::memory_order_relaxed);
  ReleaseLock(&cacheLock);
  text[length] = '\0';
  return length;
}

uint64_t KeyDataGeneration(void) {
  return cacheGeneration.load(std::memory_order_acquire);
}

bool ReadKeyDataIfChanged(char* text, size_t size, size_t* length,
                          uint64_t* generation) {
  if (KeyDataGeneration() == *generation) return false;
  // The generation comes from the copy itself, taken under the lock, so
  // that the text is never tagged with a later store's generation.
  *length = ReadKeyData(text, size, generation);
  return true;
}
