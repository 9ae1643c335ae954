// A test-only Node addon that drives the fake SDK from JavaScript. It loads
// the SDK library by the same name as the addon does, so both reach the same
// loaded instance, and forwards each call to the fake's control functions.
#include <node_api.h>

#include <string>

#include "fake_sdk.h"

namespace {

void* fakeSdk = nullptr;

void* Control(napi_env env, const char* name) {
  unsigned long error = 0;
  if (fakeSdk == nullptr) fakeSdk = LoadSharedLibrary(kSdkLibraryName, &error);
  void* function = fakeSdk == nullptr ? nullptr : ResolveSymbol(fakeSdk, name);
  if (function == nullptr) napi_throw_error(env, nullptr, name);
  return function;
}

using WideText = std::basic_string<WideChar>;

// N-API's UTF-16 strings are char16_t, which is WideChar's size everywhere.
WideText WideArgument(napi_env env, napi_value value) {
  size_t length = 0;
  napi_get_value_string_utf16(env, value, nullptr, 0, &length);
  WideText text(length, 0);
  napi_get_value_string_utf16(env, value, reinterpret_cast<char16_t*>(&text[0]),
                              length + 1, &length);
  return text;
}

int64_t IntegerArgument(napi_env env, napi_value value) {
  int64_t number = 0;
  napi_get_value_int64(env, value, &number);
  return number;
}

napi_value Number(napi_env env, double value) {
  napi_value result;
  napi_create_double(env, value, &result);
  return result;
}

// Reads up to four arguments of a call.
struct Arguments {
  napi_value values[4];
  Arguments(napi_env env, napi_callback_info info) {
    size_t count = 4;
    napi_get_cb_info(env, info, &count, values, nullptr, nullptr);
  }
};

napi_value Reset(napi_env env, napi_callback_info) {
  if (auto reset =
          reinterpret_cast<FakeSdkResetFunction>(Control(env, "FakeSdkReset")))
    reset();
  return nullptr;
}

napi_value SetDrives(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  WideText units = WideArgument(env, args.values[0]);
  if (auto set = reinterpret_cast<FakeSdkSetDrivesFunction>(
          Control(env, "FakeSdkSetDrives")))
    set(units.data(), units.size());
  return nullptr;
}

napi_value SetKey(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  WideText letter = WideArgument(env, args.values[0]);
  WideText units = WideArgument(env, args.values[1]);
  int32_t result = static_cast<int32_t>(IntegerArgument(env, args.values[2]));
  if (auto set = reinterpret_cast<FakeSdkSetKeyFunction>(
          Control(env, "FakeSdkSetKey")))
    set(letter.empty() ? WideChar{0} : letter[0], units.data(), units.size(),
        result);
  return nullptr;
}

napi_value FireLater(napi_env env, napi_callback_info info, const char* name) {
  Arguments args(env, info);
  WideText drive = WideArgument(env, args.values[0]);
  auto flag = static_cast<uint8_t>(IntegerArgument(env, args.values[1]));
  if (auto fire =
          reinterpret_cast<FakeSdkFireOnInitFunction>(Control(env, name)))
    fire(drive.c_str(), flag);
  return nullptr;
}

napi_value FireOnInit(napi_env env, napi_callback_info info) {
  return FireLater(env, info, "FakeSdkFireOnInit");
}

napi_value FireOnGetData(napi_env env, napi_callback_info info) {
  return FireLater(env, info, "FakeSdkFireOnGetData");
}

napi_value Fire(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  WideText drive = WideArgument(env, args.values[0]);
  auto flag = static_cast<uint8_t>(IntegerArgument(env, args.values[1]));
  auto fire =
      reinterpret_cast<FakeSdkFireFunction>(Control(env, "FakeSdkFire"));
  return fire == nullptr ? nullptr : Number(env, fire(drive.c_str(), flag));
}

napi_value StartThreads(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  if (auto start = reinterpret_cast<FakeSdkStartThreadsFunction>(
          Control(env, "FakeSdkStartThreads")))
    start(static_cast<int>(IntegerArgument(env, args.values[0])),
          static_cast<long>(IntegerArgument(env, args.values[1])),
          static_cast<int>(IntegerArgument(env, args.values[2])));
  return nullptr;
}

napi_value JoinThreads(napi_env env, napi_callback_info) {
  auto join = reinterpret_cast<FakeSdkJoinThreadsFunction>(
      Control(env, "FakeSdkJoinThreads"));
  return join == nullptr ? nullptr : Number(env, join());
}

napi_value StopThreads(napi_env env, napi_callback_info) {
  auto stop = reinterpret_cast<FakeSdkStopThreadsFunction>(
      Control(env, "FakeSdkStopThreads"));
  return stop == nullptr ? nullptr : Number(env, stop());
}

napi_value CallLog(napi_env env, napi_callback_info) {
  auto log =
      reinterpret_cast<FakeSdkCallLogFunction>(Control(env, "FakeSdkCallLog"));
  if (log == nullptr) return nullptr;
  std::string text(log(nullptr, 0) + 1, '\0');
  text.resize(log(&text[0], text.size()));
  napi_value result;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

napi_value StartTimedRun(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  if (auto start = reinterpret_cast<FakeSdkStartTimedRunFunction>(
          Control(env, "FakeSdkStartTimedRun")))
    start(static_cast<long>(IntegerArgument(env, args.values[0])),
          static_cast<long>(IntegerArgument(env, args.values[1])),
          static_cast<int>(IntegerArgument(env, args.values[2])),
          static_cast<int>(IntegerArgument(env, args.values[3])));
  return nullptr;
}

napi_value TimedRunDone(napi_env env, napi_callback_info) {
  auto done = reinterpret_cast<FakeSdkTimedRunDoneFunction>(
      Control(env, "FakeSdkTimedRunDone"));
  napi_value result;
  napi_get_boolean(env, done != nullptr && done() != 0, &result);
  return result;
}

// Returns the stamps of the finished run as two BigInt64Arrays.
napi_value TimedRunStamps(napi_env env, napi_callback_info info) {
  Arguments args(env, info);
  auto stamps = reinterpret_cast<FakeSdkTimedRunStampsFunction>(
      Control(env, "FakeSdkTimedRunStamps"));
  if (stamps == nullptr) return nullptr;
  long count = static_cast<long>(IntegerArgument(env, args.values[0]));
  napi_value result;
  napi_create_object(env, &result);
  void* entered = nullptr;
  void* returned = nullptr;
  napi_value enteredBuffer, returnedBuffer, enteredArray, returnedArray;
  napi_create_arraybuffer(env, count * sizeof(int64_t), &entered,
                          &enteredBuffer);
  napi_create_arraybuffer(env, count * sizeof(int64_t), &returned,
                          &returnedBuffer);
  count = stamps(static_cast<int64_t*>(entered),
                 static_cast<int64_t*>(returned), count);
  napi_create_typedarray(env, napi_bigint64_array, count, enteredBuffer, 0,
                         &enteredArray);
  napi_create_typedarray(env, napi_bigint64_array, count, returnedBuffer, 0,
                         &returnedArray);
  napi_set_named_property(env, result, "entered", enteredArray);
  napi_set_named_property(env, result, "returned", returnedArray);
  return result;
}

napi_value RegisterControls(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"reset", nullptr, Reset, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"setDrives", nullptr, SetDrives, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"setKey", nullptr, SetKey, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"fireOnInit", nullptr, FireOnInit, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"fireOnGetData", nullptr, FireOnGetData, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"fire", nullptr, Fire, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"startThreads", nullptr, StartThreads, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"joinThreads", nullptr, JoinThreads, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"stopThreads", nullptr, StopThreads, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"callLog", nullptr, CallLog, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"startTimedRun", nullptr, StartTimedRun, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"timedRunDone", nullptr, TimedRunDone, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"timedRunStamps", nullptr, TimedRunStamps, nullptr, nullptr, nullptr,
       napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0],
                         methods);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, RegisterControls)
