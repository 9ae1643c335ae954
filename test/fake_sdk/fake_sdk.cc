// A fake USB key SDK for the tests: the SDK's entry points with behaviour
// that each test sets through the control functions of fake_sdk.h. Built in
// several variants, each leaving out some of the entry points.
#include "fake_sdk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define NOMINMAX
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "usb_key_sdk.h"

#ifdef _WIN32
#define FAKE_SDK_EXPORT extern "C"
#else
#define FAKE_SDK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using WideText = std::basic_string<WideChar>;

struct Key {
  WideText units;
  int32_t result;
};

struct Event {
  WideText name;
  uint8_t flag;
};

// Settings and one-shot events, under settingsLock; tests set them before
// the calls that use them.
std::mutex settingsLock;
#ifdef FAKE_SDK_CRASHES_IN_GET_DATA
// This variant lists drive E from the start and crashes in GetData, as a
// faulty vendor library might.
WideText drives(1, 'E');
#else
WideText drives;
#endif
std::map<WideChar, Key> keys;
std::vector<Event> onInit;
std::vector<Event> onGetData;

std::atomic<ConnectionStateCallback> callback{nullptr};

// The call log keeps its first entries only, so that long runs stay small.
constexpr size_t kMaxLogLines = 4096;
std::mutex logLock;
std::vector<std::string> callLog;

std::vector<std::thread> threads;
std::atomic<long> eventsFired{0};
std::atomic<bool> stopThreads{false};

void Log(const std::string& line) {
  std::lock_guard<std::mutex> guard(logLock);
  if (callLog.size() < kMaxLogLines) callLog.push_back(line);
}

void FireAll(std::vector<Event>* events) {
  std::vector<Event> due;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    due.swap(*events);
  }
  ConnectionStateCallback handler = callback;
  if (handler == nullptr) return;
  for (const Event& event : due) handler(event.name.c_str(), event.flag);
}

void FireRounds(long rounds, bool leaves) {
  std::vector<WideText> names;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    for (const auto& key : keys) names.push_back({key.first, ':', '\\'});
  }
  ConnectionStateCallback handler = callback;
  if (handler == nullptr) return;
  for (long round = 0; round < rounds && !stopThreads; ++round) {
    for (const WideText& name : names) {
      handler(name.c_str(), 1);
      ++eventsFired;
      if (leaves) {
        handler(name.c_str(), 0);
        ++eventsFired;
      }
    }
  }
}

std::thread timedRun;
std::atomic<bool> timedRunDone{true};
std::vector<int64_t> enteredStamps;
std::vector<int64_t> returnedStamps;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The four lines that the handler writes for one arrival that yields
// `text`.
std::vector<std::string> ArrivalTrace(const std::string& text) {
  return {"ConnectionState: E:\\:1\n", "result:0\n",
          "len:" + std::to_string(text.size()) + "\n", "data:" + text + "\n"};
}

// Writes those lines as four writes of whole lines, the least that four
// trace lines can cost: a write(2) each where the addon writes that way,
// the C++ stream on Windows.
void WriteLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
#ifdef _WIN32
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
#else
    if (write(1, line.data(), line.size()) < 0) return;
#endif
  }
}

void RunTimed(long count, long gapMicros, bool numbered, bool floorOnly) {
  const WideChar name[] = {'E', ':', '\\', 0};
  std::string floorText;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    for (WideChar unit : keys['E'].units)
      floorText.push_back(static_cast<char>(unit));
  }
  // Made once, so that the floor's run times the writes alone.
  const std::vector<std::string> floorLines = ArrivalTrace(floorText);
  ConnectionStateCallback handler = callback;
  for (long i = 0; i < count; ++i) {
    if (numbered) {
      std::string text = "event " + std::to_string(i);
      std::lock_guard<std::mutex> guard(settingsLock);
      keys['E'] = {WideText(text.begin(), text.end()), 0};
    }
    enteredStamps[i] = Now();
    if (floorOnly) {
      WriteLines(floorLines);
    } else if (handler != nullptr) {
      handler(name, 1);
    }
    returnedStamps[i] = Now();
    if (gapMicros > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(gapMicros));
  }
  timedRunDone = true;
}

}  // namespace

#ifdef FAKE_SDK_CRASHES_AFTER_INIT
// This variant crashes on a thread of its own a while after InitSDK, as a
// vendor library might once the app is running: after
// FAKE_SDK_CRASH_AFTER_MS milliseconds (300 unless set). Under Wine a fault
// off the main thread leaves the process spinning instead of ending it, so
// on Windows the process ends as Windows ends one that faulted, with the
// access violation's code.
void CrashLater() {
  const char* setting = std::getenv("FAKE_SDK_CRASH_AFTER_MS");
  long ms = setting != nullptr ? std::strtol(setting, nullptr, 10) : 300;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
  int* volatile nowhere = nullptr;
  *nowhere = 0;
#endif
}
#endif

#ifdef FAKE_SDK_WRITES_TO_STDOUT
// This variant shares the process's stdout with the addon, as a vendor
// library with debug output left in might: it writes "sdk: ", with no line
// end, at each place that FAKE_SDK_STDOUT lists: "load" (its constructor),
// "init" (InitSDK), "events" (a thread of its own that InitSDK starts, which
// fires FAKE_SDK_EVENTS events in drive E, 10 unless set, arrivals and
// leaves by turns, the text before each). With "close" there, InitSDK
// closes the process's stdout instead.
bool StdoutAt(const char* place) {
  const char* setting = std::getenv("FAKE_SDK_STDOUT");
  return setting != nullptr && std::strstr(setting, place) != nullptr;
}

void WriteOwnText() {
  static const char kText[] = "sdk: ";
#ifdef _WIN32
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kText, sizeof kText - 1, &written,
            nullptr);
#else
  if (write(1, kText, sizeof kText - 1) < 0) return;
#endif
}

void CloseStdout() {
#ifdef _WIN32
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  _close(1);
#else
  close(1);
#endif
}

void FireWithOwnText(ConnectionStateCallback handler) {
  const char* setting = std::getenv("FAKE_SDK_EVENTS");
  long count = setting != nullptr ? std::strtol(setting, nullptr, 10) : 10;
  const WideChar name[] = {'E', ':', '\\', 0};
  for (long i = 0; i < count; ++i) {
    WriteOwnText();
    handler(name, i % 2 == 0 ? 1 : 0);
  }
}

struct WritesAtLoad {
  WritesAtLoad() {
    if (StdoutAt("load")) WriteOwnText();
  }
} writesAtLoad;
#endif

#ifndef FAKE_SDK_WITHOUT_InitSDK
FAKE_SDK_EXPORT int32_t USBKEY_SDK_CALL
InitSDK(ConnectionStateCallback handler) {
  Log("InitSDK " + FakeSdkAddress(reinterpret_cast<const void*>(handler)));
#ifdef FAKE_SDK_INIT_NEVER_RETURNS
  // This variant hangs in InitSDK, as a vendor library waiting for a device
  // might.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
#ifdef FAKE_SDK_CRASHES_AFTER_INIT
  std::thread(CrashLater).detach();
#endif
  callback = handler;
#ifdef FAKE_SDK_WRITES_TO_STDOUT
  if (StdoutAt("init")) WriteOwnText();
  if (StdoutAt("close")) CloseStdout();
  if (StdoutAt("events")) std::thread(FireWithOwnText, handler).detach();
#endif
  FireAll(&onInit);
  return 0;
}
#endif

#ifndef FAKE_SDK_WITHOUT_GetRemovableDrives
FAKE_SDK_EXPORT int32_t USBKEY_SDK_CALL
GetRemovableDrives(WideChar* driveList) {
  Log("GetRemovableDrives");
  std::lock_guard<std::mutex> guard(settingsLock);
  size_t count = std::min(drives.size(), kDriveListUnits);
  std::copy(drives.begin(), drives.begin() + count, driveList);
  if (count < kDriveListUnits) driveList[count] = 0;
  return 0;
}
#endif

#ifndef FAKE_SDK_WITHOUT_GetData
FAKE_SDK_EXPORT int32_t USBKEY_SDK_CALL GetData(WideChar driveLetter,
                                                WideChar* keyData) {
  Log("GetData " + std::to_string(static_cast<unsigned>(driveLetter)));
#ifdef FAKE_SDK_CRASHES_IN_GET_DATA
  int* volatile nowhere = nullptr;
  *nowhere = 0;
#endif
  FireAll(&onGetData);
  std::lock_guard<std::mutex> guard(settingsLock);
  auto key = keys.find(driveLetter);
  if (key == keys.end()) return -1;
  size_t count = std::min(key->second.units.size(), kKeyDataUnits);
  std::copy(key->second.units.begin(), key->second.units.begin() + count,
            keyData);
  if (count < kKeyDataUnits) keyData[count] = 0;
  return key->second.result;
}
#endif

// The vendor's SDK has ClearData too, with arguments that the addon does
// not know: the addon looks it up and never calls it, which the call log
// shows.
#ifndef FAKE_SDK_WITHOUT_ClearData
FAKE_SDK_EXPORT void ClearData() { Log("ClearData"); }
#endif

FAKE_SDK_EXPORT void FakeSdkReset() {
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    drives.clear();
    keys.clear();
    onInit.clear();
    onGetData.clear();
  }
  std::lock_guard<std::mutex> guard(logLock);
  callLog.clear();
}

FAKE_SDK_EXPORT void FakeSdkSetDrives(const WideChar* units, size_t count) {
  std::lock_guard<std::mutex> guard(settingsLock);
  drives.assign(units, count);
}

FAKE_SDK_EXPORT void FakeSdkSetKey(WideChar letter, const WideChar* units,
                                   size_t count, int32_t result) {
  std::lock_guard<std::mutex> guard(settingsLock);
  keys[letter] = {WideText(units, count), result};
}

FAKE_SDK_EXPORT void FakeSdkFireOnInit(const WideChar* name, uint8_t flag) {
  std::lock_guard<std::mutex> guard(settingsLock);
  onInit.push_back({name, flag});
}

FAKE_SDK_EXPORT void FakeSdkFireOnGetData(const WideChar* name, uint8_t flag) {
  std::lock_guard<std::mutex> guard(settingsLock);
  onGetData.push_back({name, flag});
}

FAKE_SDK_EXPORT int32_t FakeSdkFire(const WideChar* name, uint8_t flag) {
  ConnectionStateCallback handler = callback;
  return handler == nullptr ? -1 : handler(name, flag);
}

FAKE_SDK_EXPORT void FakeSdkStartThreads(int count, long rounds, int leaves) {
  eventsFired = 0;
  for (int i = 0; i < count; ++i)
    threads.emplace_back(FireRounds, rounds, leaves != 0);
}

FAKE_SDK_EXPORT long FakeSdkJoinThreads() {
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  stopThreads = false;
  return eventsFired;
}

FAKE_SDK_EXPORT long FakeSdkStopThreads() {
  stopThreads = true;
  return FakeSdkJoinThreads();
}

FAKE_SDK_EXPORT size_t FakeSdkCallLog(char* out, size_t size) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(logLock);
    for (const std::string& line : callLog) text += line + "\n";
  }
  if (size > 0) {
    size_t copied = std::min(text.size(), size - 1);
    text.copy(out, copied);
    out[copied] = '\0';
  }
  return text.size();
}

FAKE_SDK_EXPORT void FakeSdkStartTimedRun(long count, long gapMicros,
                                          int numbered, int floorOnly) {
  enteredStamps.assign(count, 0);
  returnedStamps.assign(count, 0);
  timedRunDone = false;
  timedRun =
      std::thread(RunTimed, count, gapMicros, numbered != 0, floorOnly != 0);
}

FAKE_SDK_EXPORT int FakeSdkTimedRunDone() {
  if (!timedRunDone) return 0;
  if (timedRun.joinable()) timedRun.join();
  return 1;
}

FAKE_SDK_EXPORT long FakeSdkTimedRunStamps(int64_t* entered, int64_t* returned,
                                           long max) {
  long count = std::min(max, static_cast<long>(enteredStamps.size()));
  std::copy(enteredStamps.begin(), enteredStamps.begin() + count, entered);
  std::copy(returnedStamps.begin(), returnedStamps.begin() + count, returned);
  return count;
}
