{
  # The simulator SDK, built into simulator/build/Release, a folder of its own,
  # so that an app never loads it in place of the vendor's library by accident.
  # The settings shared with the addon's build are in common.gypi.
  "includes": ["../common.gypi"],
  "targets": [
    {
      "target_name": "USBKeySDK",
      "type": "shared_library",
      # A plain DLL that links no Node API: no hook for loading node.exe.
      "win_delay_load_hook": "false",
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
      "conditions": [
        ["OS=='win'", {
          # No exception leaves an entry point: MSVC's /EHsc, and its
          # library's exceptions, which Node's settings turn off, together.
          # NOMINMAX keeps windows.h from defining min and max as macros,
          # which would break std::min; Node 22's settings define it, but
          # Node 20's do not.
          "defines!": ["_HAS_EXCEPTIONS=0"],
          "defines": ["_HAS_EXCEPTIONS=1", "NOMINMAX"],
          "msvs_settings": {
            "VCCLCompilerTool": {"AdditionalOptions": ["/std:c++17"], "ExceptionHandling": 1}
          }
        }, {
          "product_prefix": "lib"
        }]
      ]
    }
  ]
}
