#include "trace.h"

#include <cstddef>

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

namespace {

// A byte that would let the SDK's text break a line or steer a terminal: a
// C0 control other than TAB, or DEL.
bool NeedsEscape(unsigned char byte) {
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

}  // namespace

void Trace(std::initializer_list<const char*> pieces) {
  // The longest line is a label with 99 bytes of key data, or a 17-byte
  // label with 49 bytes of drive name and a flag, with every byte of that
  // text escaped to four.
  char line[512];
  constexpr size_t kLimit = sizeof line - 1;
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  size_t length = 0;
  for (const char* piece : pieces) {
    for (; *piece != '\0' && length < kLimit; ++piece) {
      auto byte = static_cast<unsigned char>(*piece);
      if (!NeedsEscape(byte)) {
        line[length++] = *piece;
        continue;
      }
      // An escape that no longer fits is left out whole.
      if (kLimit - length < 4) break;
      line[length++] = '\\';
      line[length++] = 'x';
      line[length++] = kHexDigits[byte >> 4];
      line[length++] = kHexDigits[byte & 0xF];
    }
  }
  line[length++] = '\n';
  WriteStdoutLine(line, length);
}
