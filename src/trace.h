// Trace lines on standard output: a fixed label followed by its values,
// each line written whole, in one write, and flushed at its end. A process
// without a usable standard output drops the lines; tracing never makes an
// operation fail.
#ifndef USBKEY_TRACE_H_
#define USBKEY_TRACE_H_

#include <cstdint>
#include <initializer_list>

// Text forms of the values that trace lines carry, in buffers that the
// caller keeps for the line.
struct DecimalText {
  char digits[24];
};
struct AddressText {
  char digits[2 * sizeof(void*) + 1];
};
DecimalText Signed(int64_t value);
DecimalText Unsigned(uint64_t value);
// Upper-case hexadecimal, zero-filled to the width of a pointer, no prefix.
AddressText Address(const void* address);

// One NUL-terminated piece of a trace line: UTF-8 text, or text of one byte
// per UTF-16 code unit, as a narrowed drive name is.
struct TracePiece {
  // Not explicit: a plain string in a line is a UTF-8 piece.
  TracePiece(const char* text) : text(text) {}
  const char* text;
  bool oneBytePerUnit = false;
};
// A piece of one byte per UTF-16 code unit.
TracePiece UnitBytes(const char* text);

// Writes the pieces one after another as one line. A control character is
// written as "\xHH" (two upper-case hex digits) for each of its bytes, so
// that text from the SDK or a key can neither end the line nor start
// another, nor steer a terminal: a C0 control other than TAB, DEL, and a C1
// control (U+0080 to U+009F: the bytes C2 80 to C2 9F in UTF-8, the bytes
// 80 to 9F in a piece of one byte per code unit). Every other byte is
// written as it is. A line longer than 511 bytes keeps its first 511, and a
// control character whose escapes would cross that limit is left out whole.
void Trace(std::initializer_list<TracePiece> pieces);

#endif  // USBKEY_TRACE_H_
