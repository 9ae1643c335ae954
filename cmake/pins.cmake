# The toolchain pins, read from their one home, tools/toolchain.json:
# USBKEY_LLVM_DIR (Debian's folder of the pinned LLVM), USBKEY_LIBCXX_HEADERS
# and USBKEY_GOOGLETEST_DIR; and USBKEY_WINDOWS_NODE_VERSION from
# scripts/windows-node.json, which ships so that `usbkey install-node` reads
# it too. Included by the project and by its toolchain files, which CMake
# reads before the project.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../tools/toolchain.json usbkey_pins)
string(JSON USBKEY_LLVM_VERSION GET "${usbkey_pins}" llvm)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-node.json usbkey_windows_node)
string(JSON USBKEY_WINDOWS_NODE_VERSION GET "${usbkey_windows_node}" version)
string(JSON USBKEY_GOOGLETEST_DIR GET "${usbkey_pins}" googletestDir)
set(USBKEY_LLVM_DIR /usr/lib/llvm-${USBKEY_LLVM_VERSION})
set(USBKEY_LIBCXX_HEADERS ${USBKEY_LLVM_DIR}/include/c++/v1)
