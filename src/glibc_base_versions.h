// Binds a glibc function to its first version, GLIBC_2.2.5, so that the
// prebuilt Linux files load on glibc 2.28 wherever they were built: a
// newer glibc links a call to the newest version of each function, which
// an older system lacks, and still exports the first one. The builds of the
// prebuilt files define USBKEY_GLIBC_BASE_VERSIONS (binding.gyp's
// usbkey_glibc_base_versions); every other build binds as usual.
#ifndef USBKEY_GLIBC_BASE_VERSIONS_H_
#define USBKEY_GLIBC_BASE_VERSIONS_H_

#ifdef USBKEY_GLIBC_BASE_VERSIONS
#if !defined(__GLIBC__) || !defined(__x86_64__)
#error "USBKEY_GLIBC_BASE_VERSIONS names versions of glibc for x86_64"
#endif
#define USBKEY_BIND_TO_BASE_VERSION(function) \
  __asm__(".symver " #function "," #function "@GLIBC_2.2.5")
#endif

#endif  // USBKEY_GLIBC_BASE_VERSIONS_H_
