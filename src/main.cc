// The module's binding to Node: registration and the three methods that
// JavaScript sees. Nothing else in the addon touches V8, and this file calls
// the rest only through functions with C linkage.
#include <node.h>

#include <new>

#include "key_data_cache.h"
#include "usb_key_access.h"

namespace {

using v8::FunctionCallbackInfo;
using v8::Global;
using v8::Isolate;
using v8::Local;
using v8::NewStringType;
using v8::Object;
using v8::String;
using v8::Value;

// The string that getUsbData returned last, with the cache generation it
// holds, so that a poll that finds no change returns it again instead of
// making a new one. The handle is made in static storage on first use and
// never destroyed, so that nothing touches V8 at process exit.
alignas(Global<String>) unsigned char lastTextStorage[sizeof(Global<String>)];
Global<String>* lastText = nullptr;
Isolate* lastIsolate = nullptr;
uint64_t lastGeneration = kNoKeyDataGeneration;

void Init(const FunctionCallbackInfo<Value>&) { InitUsbKeyAccess(); }

void GetUsbData(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  bool kept = lastText != nullptr && lastIsolate == isolate;
  uint64_t generation = kept ? lastGeneration : kNoKeyDataGeneration;
  char text[kCacheSize];
  size_t length = 0;
  if (!ReadKeyDataIfChanged(text, sizeof text, &length, &generation)) {
    info.GetReturnValue().Set(*lastText);
    return;
  }

  Local<String> result;
  if (!String::NewFromUtf8(isolate, text, NewStringType::kNormal,
                           static_cast<int>(length))
           .ToLocal(&result))
    return;
  info.GetReturnValue().Set(result);

  // The handle belongs to the isolate that made it, and only that one keeps
  // its string there.
  if (lastText == nullptr) {
    lastText = new (lastTextStorage) Global<String>();
    lastIsolate = isolate;
  }
  if (lastIsolate != isolate) return;
  lastText->Reset(isolate, result);
  lastGeneration = generation;
}

void ClearCacheData(const FunctionCallbackInfo<Value>&) { ClearKeyData(); }

void RegisterMethods(Local<Object> exports) {
  NODE_SET_METHOD(exports, "init", Init);
  NODE_SET_METHOD(exports, "getUsbData", GetUsbData);
  NODE_SET_METHOD(exports, "ClearCacheData", ClearCacheData);
}

}  // namespace

NODE_MODULE(addon, RegisterMethods)
