{
  # The source list lives in sources.gypi, which the CMake builds read too.
  "includes": ["sources.gypi"],
  "variables": {
    # Some node-gyp and Electron header combinations use this variable
    # without defining it.
    "openssl_fips": "",
    # 1 for the prebuilt Linux x64 modules (GYP_DEFINES, scripts/prebuild.js):
    # glibc's symbols bound to versions that glibc 2.28 has.
    "usbkey_glibc_base_versions%": 0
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
        }],
        ["OS=='linux' and target_arch=='x64' and usbkey_glibc_base_versions==1", {
          "defines": ["USBKEY_GLIBC_BASE_VERSIONS"],
          # The loader's functions of the old versions are in libdl.so.2 on
          # an older glibc. From glibc 2.34 on, -ldl finds an empty libdl.a:
          # the library is named by its file, and kept though no symbol
          # resolves to it here.
          "libraries": ["-Wl,--push-state,--no-as-needed", "-l:libdl.so.2", "-Wl,--pop-state"]
        }]
      ]
    }
  ]
}
