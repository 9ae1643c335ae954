# The addon's source files, by role: binding.gyp includes this file, and
# CMakeLists.txt reads it as JSON once the comment lines are dropped, so
# keep it JSON: double quotes, no trailing commas, comments on lines of
# their own.
{
  "variables": {
    # The Node binding, the only file that uses V8.
    "usbkey_binding_sources": ["src/main.cc"],
    # The core: the cache, the USB key access, the trace lines.
    "usbkey_core_sources": [
      "src/key_data_cache.cc",
      "src/usb_key_access.cc",
      "src/trace.cc"
    ],
    # The platform layer, one file per platform.
    "usbkey_platform_win_sources": ["src/platform_win.cc"],
    "usbkey_platform_posix_sources": ["src/platform_posix.cc"]
  }
}
