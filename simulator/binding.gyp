{
  # The simulator SDK, built into simulator/build/Release, a folder of its own,
  # so that an app never loads it in place of the vendor's library by accident.
  "targets": [
    {
      "target_name": "USBKeySDK",
      "type": "shared_library",
      "sources": ["simulator_sdk.cc"],
      "include_dirs": ["../src"],
      "cflags_cc": ["-std=gnu++17", "-fvisibility=hidden"],
      "cflags_cc!": ["-fno-exceptions"],
      "ldflags": ["-pthread"],
      "xcode_settings": {
        "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
        "GCC_SYMBOLS_PRIVATE_EXTERN": "YES",
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES"
      },
      "msvs_settings": {
        "VCCLCompilerTool": {"AdditionalOptions": ["/std:c++17"], "ExceptionHandling": 1}
      },
      "conditions": [
        ["OS=='win'", {"sources": ["USBKeySDK.def"]}, {"product_prefix": "lib"}]
      ]
    }
  ]
}
