{
  "targets": [
    {
      "target_name": "addon",
      "sources": [
        "src/main.cc",
        "src/key_data_cache.cc",
        "src/usb_key_access.cc",
        "src/trace.cc"
      ],
      "conditions": [
        ["OS=='win'", {
          "sources": ["src/platform_win.cc"]
        }, {
          "sources": ["src/platform_posix.cc"],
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
