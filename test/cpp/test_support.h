// Helpers shared by the C++ tests: what differs by platform, the standard
// output capture, and the fake SDK's control functions.
#ifndef USBKEY_TEST_TEST_SUPPORT_H_
#define USBKEY_TEST_TEST_SUPPORT_H_

#include <functional>
#include <initializer_list>
#include <string>

#include "fake_sdk.h"
#include "platform.h"

// The figures that differ by platform.
#ifdef _WIN32
// The C runtime writes a newline in text mode as CR LF.
constexpr char kLineEnd[] = "\r\n";
// The "error:" codes as regular expressions: ERROR_MOD_NOT_FOUND and
// ERROR_BAD_EXE_FORMAT.
constexpr char kLibraryNotFoundError[] = "126";
constexpr char kNotALibraryError[] = "193";
#else
constexpr char kLineEnd[] = "\n";
// The errno that dlopen leaves depends on the library search path it walked
// (ENOENT or 0 for a missing library, 0 for a file that is not a library),
// so only its form is fixed.
constexpr char kLibraryNotFoundError[] = "[0-9]+";
constexpr char kNotALibraryError[] = "[0-9]+";
#endif

using WideText = std::basic_string<WideChar>;

// Turns an ASCII or UTF-16 literal into the platform's wide text.
WideText Wide(const char16_t* text);

// The given lines, each ended as std::endl ends it on this platform.
std::string Lines(std::initializer_list<std::string> lines);

// Runs `run` with the process's standard output sent to a file in text mode
// and returns the bytes that reached the file.
std::string CaptureStdout(const std::function<void()>& run);

// The address as the "drives:" line writes it.
std::string FormatAddress(const void* address);

// The fake SDK that the library search path leads to, loaded as the addon
// loads it, with its control functions.
struct FakeSdk {
  void* library;
  FakeSdkResetFunction Reset;
  FakeSdkSetDrivesFunction SetDrivesUnits;
  FakeSdkSetKeyFunction SetKeyUnits;
  FakeSdkFireOnInitFunction FireOnInit;
  FakeSdkFireOnGetDataFunction FireOnGetData;
  FakeSdkFireFunction FireUnits;
  FakeSdkStartThreadsFunction StartThreads;
  FakeSdkJoinThreadsFunction JoinThreads;
  FakeSdkCallLogFunction CallLogText;

  void SetDrives(const WideText& drives) const {
    SetDrivesUnits(drives.data(), drives.size());
  }
  void SetKey(char16_t letter, const WideText& text, int32_t result = 0) const {
    SetKeyUnits(letter, text.data(), text.size(), result);
  }
  int32_t Fire(const WideText& name, uint8_t flag) const {
    return FireUnits(name.c_str(), flag);
  }
  std::string CallLog() const;
};

// Loads the fake SDK; fails the calling test if it cannot.
FakeSdk LoadFakeSdk();

#endif  // USBKEY_TEST_TEST_SUPPORT_H_
