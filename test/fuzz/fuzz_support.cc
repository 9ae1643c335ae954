/*
 * Gives the fuzz targets their input decoding, their access to the fake SDK and their pass or fail
 * decisions, every failure ending in Check's abort. CheckCache judges the cache from its bytes: it
 * reads them back, walks them with a UTF-8 validator of its own, then compares them with a fresh
 * conversion of the source text.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "key_data_cache.h"

void Check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "check failed: %s\n", what);
  abort();
}

WideText UnitsOf(const uint8_t* data, size_t size) {
  WideText units;
  // An odd last byte is dropped: 5 bytes give 2 units. Surrogates pass through unpaired, so the
  // conversion meets malformed UTF-16 too.
  for (size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<WideChar>(data[i] | data[i + 1] << 8));
  return units;
}

namespace {

// The length of the UTF-8 sequence that starts at `text`, or 0 if none
// starts there: strict, without overlong forms or surrogates.
size_t SequenceLength(const unsigned char* text, size_t available) {
  unsigned char lead = text[0];
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // upwards would exceed U+10FFFF.
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || length > available) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((text[i] & 0xC0) != 0x80) return 0;
  // The second byte settles what the lead leaves open: ED A0 80 would be the surrogate U+D800, F4
  // 90 80 80 would be U+110000.
  if (lead == 0xE0 && text[1] < 0xA0) return 0;
  if (lead == 0xED && text[1] >= 0xA0) return 0;
  if (lead == 0xF0 && text[1] < 0x90) return 0;
  if (lead == 0xF4 && text[1] >= 0x90) return 0;
  return length;
}

}  // namespace

std::string CheckCache(const WideChar* stored) {
  // The extra byte is a guard that ReadKeyData, told only of kCacheSize, must leave alone.
  char cached[kCacheSize + 1];
  cached[kCacheSize] = 'X';
  size_t length = ReadKeyData(cached, kCacheSize, nullptr);
  Check(cached[kCacheSize] == 'X', "ReadKeyData wrote past 100 bytes");
  Check(length < kCacheSize && cached[length] == '\0', "cache not terminated");
  const auto* bytes = reinterpret_cast<const unsigned char*>(cached);
  for (size_t i = 0; i < length;) {
    size_t sequence = SequenceLength(bytes + i, length - i);
    Check(sequence != 0, "cache holds invalid UTF-8");
    i += sequence;
  }
  std::string text(cached, length);
  if (stored == nullptr) return text;

  size_t units = 0;
  while (stored[units] != 0) ++units;
  // Three bytes per unit suffice: a surrogate pair takes four for its two units.
  std::string full(3 * units, '\0');
  size_t size = ConvertToUtf8(stored, units, &full[0], full.size());
  Check(size > 0 || units == 0, "conversion failed");
  full.resize(size);
  Check(full.compare(0, length, text) == 0,
        "cache is not a prefix of the text");
  if (length < full.size()) {
    size_t next = SequenceLength(
        reinterpret_cast<const unsigned char*>(full.data()) + length,
        full.size() - length);
    Check(next != 0, "cache cut inside a character");
    // With a 100-byte cache, stopping at 97 before a 3-byte character passes (100 > 99), stopping
    // at 96 fails.
    Check(length + next > kCacheSize - 1, "cache cut shorter than needed");
  }
  return text;
}

FakeSdkControl LoadFakeSdkControl() {
  unsigned long error = 0;
  void* library = LoadSharedLibrary(kSdkLibraryName, &error);
  Check(library != nullptr, "the fake SDK is not on the library search path");
  // The initializers must follow the order of the struct's fields.
  FakeSdkControl control = {
      reinterpret_cast<FakeSdkResetFunction>(
          ResolveSymbol(library, "FakeSdkReset")),
      reinterpret_cast<FakeSdkSetDrivesFunction>(
          ResolveSymbol(library, "FakeSdkSetDrives")),
      reinterpret_cast<FakeSdkSetKeyFunction>(
          ResolveSymbol(library, "FakeSdkSetKey")),
  };
  Check(control.reset && control.setDrives && control.setKey,
        "fake SDK controls");
  return control;
}

void SilenceTrace() {
  static bool silenced = freopen("/dev/null", "w", stdout) != nullptr;
  Check(silenced, "cannot open /dev/null");
}
