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

// Writes the NUL-terminated pieces one after another as one line. A byte
// that is a C0 control other than TAB, or DEL, is written as "\xHH" (two
// upper-case hex digits), so that text from the SDK or a key can neither
// end the line nor start another; every other byte is written as it is. A
// line longer than 511 bytes keeps its first 511.
void Trace(std::initializer_list<const char*> pieces);

#endif  // USBKEY_TRACE_H_
