{
  # The source list lives in sources.gypi, which the CMake builds read too.
  "includes": ["sources.gypi"],
  "variables": {
    # Some node-gyp and Electron header combinations use this variable
    # without defining it.
    "openssl_fips": ""
  },
  "targets": [
    {
      "target_name": "addon",
      "sources": ["<@(usbkey_binding_sources)", "<@(usbkey_core_sources)"],
      "conditions": [
        ["OS=='win'", {
          "sources": ["<@(usbkey_platform_win_sources)"]
        }, {
          "sources": ["<@(usbkey_platform_posix_sources)"],
          # NODE_MODULE casts the one-argument register function to the
          # host's three-argument type, which the host allows.
          "cflags_cc": ["-fvisibility=hidden", "-fvisibility-inlines-hidden", "-Wno-cast-function-type"],
          "xcode_settings": {"GCC_SYMBOLS_PRIVATE_EXTERN": "YES"}
        }],
        ["OS=='linux'", {
          "libraries": ["-ldl"]
        }]
      ]
    }
  ]
}
