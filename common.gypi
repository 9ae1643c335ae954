{
  # The gyp settings that the addon's binding.gyp and the simulator's share.
  "variables": {
    # Some node-gyp and Electron header combinations use this variable
    # without defining it.
    "openssl_fips": "",
    # 1 for the prebuilt Linux x64 files (GYP_DEFINES, scripts/prebuild.js):
    # glibc's symbols bound to versions that glibc 2.28 has
    # (src/glibc_base_versions.h).
    "usbkey_glibc_base_versions%": 0
  },
  "target_defaults": {
    "conditions": [
      ["OS=='linux' and target_arch=='x64' and usbkey_glibc_base_versions==1", {
        "defines": ["USBKEY_GLIBC_BASE_VERSIONS"]
      }]
    ]
  }
}
