// Included first in every file that clang compiles in MSVC ABI mode against
// MinGW-w64's C headers. Those headers declare their data imports with
// __MINGW_IMPORT, which they define for GCC only, and libc++ uses two locale
// functions that they do not declare.
#include <_mingw.h>

#undef __MINGW_IMPORT
#define __MINGW_IMPORT extern __declspec(dllimport)

#ifdef __cplusplus
extern "C" {
#endif
float __cdecl _strtof_l(const char*, char**, void*);
long double __cdecl _strtold_l(const char*, char**, void*);
#ifdef __cplusplus
}
#endif
