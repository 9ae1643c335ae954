{
  # The source list lives in sources.gypi, which the CMake builds read too;
  # the settings shared with the simulator's build in common.gypi.
  "includes": ["common.gypi", "sources.gypi"],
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
