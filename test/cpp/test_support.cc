#include "test_support.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

WideText Wide(const char16_t* text) {
  WideText wide;
  for (; *text != 0; ++text) wide.push_back(static_cast<WideChar>(*text));
  return wide;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kLineEnd;
  return text;
}

std::string CaptureStdout(const std::function<void()>& run) {
  std::string path = "captured-stdout-" + std::to_string(getpid()) + ".txt";
  std::cout.flush();
  fflush(stdout);
  int saved = dup(fileno(stdout));
  // The file is opened in the platform's default (text) mode, as a
  // console program's standard output is.
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, fileno(stdout));
  close(file);

  run();

  std::cout.flush();
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::ifstream captured(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(captured)),
                   std::istreambuf_iterator<char>());
  captured.close();
  remove(path.c_str());
  return text;
}

std::string FormatAddress(const void* address) {
  std::string digits;
  auto value = reinterpret_cast<uintptr_t>(address);
  for (size_t i = 0; i < 2 * sizeof(void*); ++i, value >>= 4)
    digits.insert(digits.begin(), "0123456789ABCDEF"[value & 0xF]);
  return digits;
}

std::string FakeSdk::CallLog() const {
  std::string text(CallLogText(nullptr, 0) + 1, '\0');
  text.resize(CallLogText(&text[0], text.size()));
  return text;
}

namespace {

template <typename Function>
void Resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(ResolveSymbol(library, name));
  ASSERT_NE(*function, nullptr) << name;
}

}  // namespace

FakeSdk LoadFakeSdk() {
  FakeSdk sdk = {};
  unsigned long error = 0;
  sdk.library = LoadSharedLibrary(kSdkLibraryName, &error);
  EXPECT_NE(sdk.library, nullptr) << "error " << error;
  if (sdk.library == nullptr) return sdk;
  Resolve(sdk.library, "FakeSdkReset", &sdk.Reset);
  Resolve(sdk.library, "FakeSdkSetDrives", &sdk.SetDrivesUnits);
  Resolve(sdk.library, "FakeSdkSetKey", &sdk.SetKeyUnits);
  Resolve(sdk.library, "FakeSdkFireOnInit", &sdk.FireOnInit);
  Resolve(sdk.library, "FakeSdkFireOnGetData", &sdk.FireOnGetData);
  Resolve(sdk.library, "FakeSdkFire", &sdk.FireUnits);
  Resolve(sdk.library, "FakeSdkStartThreads", &sdk.StartThreads);
  Resolve(sdk.library, "FakeSdkJoinThreads", &sdk.JoinThreads);
  Resolve(sdk.library, "FakeSdkCallLog", &sdk.CallLogText);
  return sdk;
}
