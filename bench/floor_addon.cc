// The floors for getUsbData in the benchmark: a method that makes a fresh
// JavaScript string from a constant 99-byte text the same way getUsbData
// makes one from the cache, without the lock and the copy; and a native
// method that does nothing at all.
#include <node.h>

#include <cstring>

namespace {

const char kText[] =
    "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
    "eeeeeeeeeeeeeeeeeeeeeeeeee";
static_assert(sizeof kText == 100, "the floor's text is 99 bytes");

void ConstantText(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::String> result;
  if (v8::String::NewFromUtf8(info.GetIsolate(), kText,
                              v8::NewStringType::kNormal,
                              static_cast<int>(strlen(kText)))
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void Nothing(const v8::FunctionCallbackInfo<v8::Value>&) {}

void RegisterFloor(v8::Local<v8::Object> exports) {
  NODE_SET_METHOD(exports, "constantText", ConstantText);
  NODE_SET_METHOD(exports, "nothing", Nothing);
}

}  // namespace

NODE_MODULE(floor, RegisterFloor)
