// The module's binding to Node: registration and the three methods that
// JavaScript sees. Nothing else in the addon touches V8.
#include <node.h>

#include "key_data_cache.h"
#include "usb_key_access.h"

namespace {

using v8::FunctionCallbackInfo;
using v8::Local;
using v8::NewStringType;
using v8::Object;
using v8::String;
using v8::Value;

void Init(const FunctionCallbackInfo<Value>&) { InitUsbKeyAccess(); }

void GetUsbData(const FunctionCallbackInfo<Value>& info) {
  char text[kCacheSize];
  size_t length = ReadKeyData(text);
  Local<String> result;
  if (String::NewFromUtf8(info.GetIsolate(), text, NewStringType::kNormal,
                          static_cast<int>(length))
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void ClearCacheData(const FunctionCallbackInfo<Value>&) { ClearKeyData(); }

void RegisterMethods(Local<Object> exports) {
  NODE_SET_METHOD(exports, "init", Init);
  NODE_SET_METHOD(exports, "getUsbData", GetUsbData);
  NODE_SET_METHOD(exports, "ClearCacheData", ClearCacheData);
}

}  // namespace

NODE_MODULE(addon, RegisterMethods)
