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

TracePiece UnitBytes(const char* text) {
  TracePiece piece(text);
  piece.oneBytePerUnit = true;
  return piece;
}

namespace {

// A control character: C0 other than TAB, DEL, or C1, which terminals act on
// too (U+009B starts a control sequence).
bool IsControl(unsigned code) {
  return (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F);
}

// How many bytes at `at` form a control character that the line must not
// carry raw: one for a C0 control or DEL; for a C1 control, its two bytes
// C2 80 to C2 9F in UTF-8, or its one byte in a piece of one byte per code
// unit. 0 for every other byte, a byte of another UTF-8 character included.
size_t ControlBytesAt(const unsigned char* at, bool oneBytePerUnit) {
  if (oneBytePerUnit || at[0] < 0x80) return IsControl(at[0]) ? 1 : 0;
  return at[0] == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F ? 2 : 0;
}

}  // namespace

void Trace(std::initializer_list<TracePiece> pieces) {
  // The longest line is a label with 99 bytes of key data, or a 17-byte
  // label with 49 bytes of drive name and a flag, with every byte of that
  // text escaped to four.
  char line[512];
  constexpr size_t kLimit = sizeof line - 1;
  constexpr size_t kEscapeBytes = 4;
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  size_t length = 0;
  for (const TracePiece& piece : pieces) {
    auto at = reinterpret_cast<const unsigned char*>(piece.text);
    while (*at != '\0' && length < kLimit) {
      size_t control = ControlBytesAt(at, piece.oneBytePerUnit);
      if (control == 0) {
        line[length++] = static_cast<char>(*at++);
        continue;
      }
      // A control character whose escapes no longer fit is left out whole.
      if (kLimit - length < control * kEscapeBytes) break;
      for (size_t i = 0; i < control; ++i, ++at) {
        line[length++] = '\\';
        line[length++] = 'x';
        line[length++] = kHexDigits[*at >> 4];
        line[length++] = kHexDigits[*at & 0xF];
      }
    }
  }
  line[length++] = '\n';
  WriteStdoutLine(line, length);
}
