# Builds with the pinned LLVM's clang, for libFuzzer.
include(${CMAKE_CURRENT_LIST_DIR}/pins.cmake)
set(CMAKE_C_COMPILER ${USBKEY_LLVM_DIR}/bin/clang)
set(CMAKE_CXX_COMPILER ${USBKEY_LLVM_DIR}/bin/clang++)
