#include "trace.h"

#include <cstddef>
#include <cstring>

#include "platform.h"

DecimalText Signed(int64_t value) {
  DecimalText text = {};
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  DecimalText digits = Unsigned(magnitude);
  size_t at = 0;
  if (value < 0) text.digits[at++] = '-';
  for (const char* digit = digits.digits; *digit != '\0'; ++digit)
    text.digits[at++] = *digit;
  return text;
}

DecimalText Unsigned(uint64_t value) {
  char reversed[20];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  DecimalText text = {};
  for (size_t i = 0; i < count; ++i) text.digits[i] = reversed[count - 1 - i];
  return text;
}

AddressText Address(const void* address) {
  AddressText text = {};
  constexpr size_t kDigits = sizeof text.digits - 1;
  uintptr_t value = reinterpret_cast<uintptr_t>(address);
  for (size_t i = kDigits; i > 0; --i, value >>= 4)
    text.digits[i - 1] = "0123456789ABCDEF"[value & 0xF];
  return text;
}

void Trace(std::initializer_list<const char*> pieces) {
  // The longest line is a 17-byte label with 49 bytes of drive name and a
  // flag, or a label with 99 bytes of key data.
  char line[256];
  constexpr size_t kLimit = sizeof line - 1;
  size_t length = 0;
  for (const char* piece : pieces) {
    size_t size = strnlen(piece, kLimit - length);
    memcpy(line + length, piece, size);
    length += size;
  }
  line[length++] = '\n';
  WriteStdoutLine(line, length);
}
