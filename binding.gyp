{
  "targets": [
    {
      "target_name": "addon",
      "sources": [
        "main.cc",
        "key_data_cache.cc",
        "usb_key_access.cc"
      ],
      "conditions": [
        ["OS=='win'", {
          "sources": ["platform_win.cc"]
        }, {
          "sources": ["platform_posix.cc"],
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
