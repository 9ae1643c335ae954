// The fake USB key SDK's control interface, through which a test sets what
// the SDK's entry points return and fires connection-state events. It is
// exported by the fake library next to the SDK's own entry points. Each
// control function has a type named after it, FakeSdk<Name>Function, and
// the CMake build takes the list of exports from those names.
#ifndef USBKEY_TEST_FAKE_SDK_H_
#define USBKEY_TEST_FAKE_SDK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

// Forget every setting, event and log entry.
using FakeSdkResetFunction = void (*)();
// The drive list that GetRemovableDrives writes: `count` units, then a
// terminator if the buffer has room for one.
using FakeSdkSetDrivesFunction = void (*)(const WideChar* units, size_t count);
// What GetData writes and returns for `letter`. Letters without key data
// leave the buffer untouched and return -1.
using FakeSdkSetKeyFunction = void (*)(WideChar letter, const WideChar* units,
                                       size_t count, int32_t result);
// An event fired once, synchronously, inside the next InitSDK or GetData.
using FakeSdkFireOnInitFunction = void (*)(const WideChar* name, uint8_t flag);
using FakeSdkFireOnGetDataFunction = FakeSdkFireOnInitFunction;
// Calls the registered callback now, on the calling thread, and returns its
// result (-1 when no callback is registered).
using FakeSdkFireFunction = int32_t (*)(const WideChar* name, uint8_t flag);
// Starts `threads` threads of the SDK's own, each firing `rounds` rounds of
// an arrival "X:\" for every letter with key data, each followed by a leave
// when `leaves` is not 0.
using FakeSdkStartThreadsFunction = void (*)(int threads, long rounds,
                                             int leaves);
// Waits for those threads and returns the number of events they fired.
using FakeSdkJoinThreadsFunction = long (*)();
// Asks those threads to stop after their current round, waits for them and
// returns the number of events they fired.
using FakeSdkStopThreadsFunction = long (*)();
// Copies the call log, one line per call, NUL-terminated within `size`
// bytes, and returns its full length.
using FakeSdkCallLogFunction = size_t (*)(char* out, size_t size);

// Starts one SDK thread that fires `count` arrivals in drive E, one after
// another with `gapMicros` between them, and stamps (steady clock, in ns)
// when each enters the handler and when the handler returns. The key data
// is the text set for E, or "event <number>" when `numbered` is not 0. With
// `floorOnly`, the thread writes the four trace lines of such an arrival
// instead of calling the handler.
using FakeSdkStartTimedRunFunction = void (*)(long count, long gapMicros,
                                              int numbered, int floorOnly);
// Whether that thread has finished; once it has, it is joined.
using FakeSdkTimedRunDoneFunction = int (*)();
// Copies up to `max` stamps of the finished run and returns their number.
using FakeSdkTimedRunStampsFunction = long (*)(int64_t* entered,
                                               int64_t* returned, long max);

// How the call log shows an address: "0x" and lower-case digits, the same
// on every platform.
inline std::string FakeSdkAddress(const void* address) {
  std::string digits;
  auto value = reinterpret_cast<uintptr_t>(address);
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

#endif  // USBKEY_TEST_FAKE_SDK_H_
