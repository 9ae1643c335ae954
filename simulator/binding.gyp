{
  # The simulator SDK, built into simulator/build/Release, a folder of its own,
  # so that an app never loads it in place of the vendor's library by accident.
  "variables": {
    # Some node-gyp and Electron header combinations use this variable
    # without defining it.
    "openssl_fips": "",
    # 1 for the prebuilt Linux x64 simulator (GYP_DEFINES,
    # scripts/prebuild.js): glibc's symbols bound to versions that glibc 2.28
    # has.
    "usbkey_glibc_base_versions%": 0
  },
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
        }],
        ["OS=='linux' and target_arch=='x64' and usbkey_glibc_base_versions==1", {
          "defines": ["USBKEY_GLIBC_BASE_VERSIONS"]
        }]
      ]
    }
  ]
}
