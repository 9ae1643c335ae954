# The Node modules for 32-bit Windows, built to load into a real node.exe,
# USBKEY_BUILD_NODE, with its headers in include/node beside its bin folder
# (scripts/node-dist.js fetches both). node.exe exports V8 with the MSVC C++
# ABI, which MinGW's g++ cannot call, so the files that use V8 are compiled
# by clang in MSVC ABI mode; everything else is MinGW's, as for the tests.
# The two halves meet only through functions with C linkage.
#
# The modules import node.exe's API lazily (lld's --delayload), and
# src/win_delay_load_hook.cc answers the first call with the running
# program, so that they load in a program of any name that exports the API,
# as node-gyp's builds do. The addon is out/win32/node/addon.node, beside
# the test modules.
if(NOT USBKEY_BUILD_NODE)
  message(FATAL_ERROR "The Win32 Node modules need a 32-bit node.exe with its headers: set "
    "USBKEY_BUILD_NODE to its bin/node.exe (node scripts/node-dist.js win32-ia32 fetches one "
    "and prints its folder), or USBKEY_NODE_MODULES=OFF to build without them.")
endif()
set(node_program ${USBKEY_BUILD_NODE})
usbkey_node_headers(${node_program} node_include node_cxx_standard)
set(clang ${USBKEY_LLVM_DIR}/bin/clang)

# clang's flags for MSVC ABI code against MinGW-w64's C headers, with
# libc++'s headers for their declarations only. Also written to a response
# file, msvc_abi.rsp, for the checks that compile with them.
set(msvc_abi_flags
  --target=i686-pc-windows-msvc -fms-compatibility-version=19.29 -fgnuc-version=12
  -std=c++${node_cxx_standard} -O2 -fno-exceptions -nostdinc++
  -isystem ${USBKEY_LIBCXX_HEADERS} -isystem /usr/i686-w64-mingw32/include
  -isystem ${node_include} -I${CMAKE_SOURCE_DIR}/src
  -D_X86_ -D__CRT__NO_INLINE -D_LIBCPP_NO_VCRUNTIME -D_LIBCPP_NO_AUTO_LINK
  -DBUILDING_NODE_EXTENSION -DWIN32_LEAN_AND_MEAN
  -include ${CMAKE_SOURCE_DIR}/cmake/msvc_abi_prelude.h)
list(JOIN msvc_abi_flags "\n" msvc_abi_lines)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/msvc_abi.rsp CONTENT "${msvc_abi_lines}\n")

# Compiles `source` with clang in MSVC ABI mode into an object file, whose
# path goes to `object_variable`; any further arguments are added flags.
function(compile_msvc_abi source object_variable)
  get_filename_component(name ${source} NAME_WE)
  set(object ${CMAKE_BINARY_DIR}/msvc_abi/${name}.obj)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msvc_abi
    COMMAND ${clang} ${msvc_abi_flags} ${ARGN} -MD -MF ${object}.d
            -c ${CMAKE_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/cmake/msvc_abi_prelude.h
    DEPFILE ${object}.d
    COMMENT "Compiling ${source} for node.exe's C++ ABI")
  set(${object_variable} ${object} PARENT_SCOPE)
endfunction()

# The import library for node.exe's exports, its C names and its C++ names
# (which carry the MSVC ABI's decoration) alike, made with llvm-dlltool:
# lld's delay-load thunks need its import objects.
set(node_import ${CMAKE_BINARY_DIR}/node_import)
add_custom_command(OUTPUT ${node_import}/libnode.a
  COMMAND ${CMAKE_COMMAND} -E make_directory ${node_import}
  COMMAND ${CMAKE_COMMAND} -DREADOBJ=${USBKEY_LLVM_DIR}/bin/llvm-readobj -DPROGRAM=${node_program}
          -DDEF=${node_import}/node.def -P ${CMAKE_SOURCE_DIR}/cmake/write_exports_def.cmake
  COMMAND ${USBKEY_LLVM_DIR}/bin/llvm-dlltool -m i386 -d ${node_import}/node.def
          -l ${node_import}/libnode.a
  DEPENDS ${node_program} ${CMAKE_SOURCE_DIR}/cmake/write_exports_def.cmake
  COMMENT "Making node.exe's import library")
add_custom_target(node_import_library DEPENDS ${node_import}/libnode.a)

set(addon_binding "")
foreach(source ${USBKEY_BINDING_SOURCES})
  compile_msvc_abi(${source} object)
  list(APPEND addon_binding ${object})
endforeach()
compile_msvc_abi(bench/floor_addon.cc floor_binding)
compile_msvc_abi(test/fixtures/other_abi_addon.cc other_abi_binding)

add_library(addon MODULE ${addon_binding} ${USBKEY_CORE_SOURCES} ${USBKEY_PLATFORM_SOURCES})
add_library(floor MODULE ${floor_binding})
add_library(other_abi MODULE ${other_abi_binding})
add_library(unregistered MODULE test/fixtures/unregistered_addon.cc)
add_library(fake_sdk_control MODULE test/fake_sdk/control_addon.cc ${USBKEY_PLATFORM_SOURCES})
target_include_directories(fake_sdk_control PRIVATE ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/test/fake_sdk ${node_include})
target_compile_definitions(fake_sdk_control PRIVATE NODE_GYP_MODULE_NAME=fake_sdk_control)

# The modules are the only MODULE libraries of this build. Debian's MinGW
# g++ always links with GNU ld, which cannot delay-load, so they are linked
# by clang++'s MinGW driver with lld, against the same MinGW g++ runtime
# (its posix thread model, whose threads need winpthreads), in the folders
# where CMake found that g++ links its libraries.
list(TRANSFORM CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES PREPEND -L OUTPUT_VARIABLE gcc_library_dirs)
list(JOIN gcc_library_dirs " " gcc_library_dirs)
string(REPLACE "<CMAKE_CXX_COMPILER>"
  "${USBKEY_LLVM_DIR}/bin/clang++ --target=i686-w64-mingw32 -fuse-ld=lld ${gcc_library_dirs}"
  CMAKE_CXX_CREATE_SHARED_MODULE "${CMAKE_CXX_CREATE_SHARED_MODULE}")

foreach(module addon floor other_abi unregistered fake_sdk_control)
  # node.exe is loaded on the first call into it, through the hook; a
  # module must export nothing of its own but what its sources mark for
  # export.
  target_sources(${module} PRIVATE src/win_delay_load_hook.cc)
  add_dependencies(${module} node_import_library)
  target_link_libraries(${module} PRIVATE ${node_import}/libnode.a pthread)
  target_link_options(${module} PRIVATE -Wl,--delayload=node.exe -Wl,--exclude-all-symbols -s)
  set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".node"
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/node)
endforeach()

# Checks of what the MSVC builds get from these sources, compiled with the
# same flags: the simulator's exports, which MSVC takes from linker
# directives made from the SDK's table, and the stop of a Windows build for
# another architecture than ia32. Called where the tests are defined.
compile_msvc_abi(simulator/simulator_sdk.cc simulator_msvc_abi -fexceptions -fcxx-exceptions)
add_custom_target(simulator_msvc_abi ALL DEPENDS ${simulator_msvc_abi})
function(usbkey_add_msvc_abi_checks)
  set(exports "")
  foreach(entry ${USBKEY_SDK_ENTRY_POINTS})
    list(APPEND exports "${entry}=_${entry}@${USBKEY_SDK_ARGUMENT_BYTES_${entry}}")
  endforeach()
  add_test(NAME MsvcAbi.SimulatorExportsTheTablesPlainNames
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${simulator_msvc_abi}
            -DREADOBJ=${USBKEY_LLVM_DIR}/bin/llvm-readobj -DNM=${USBKEY_LLVM_DIR}/bin/llvm-nm
            "-DEXPORTS=${exports}" -P ${CMAKE_SOURCE_DIR}/cmake/check_msvc_exports.cmake)
  # The compile fails; the test passes when its first error is the advice.
  add_test(NAME MsvcAbi.X64BuildStopsWithTheIa32Advice
    COMMAND ${clang} @${CMAKE_BINARY_DIR}/msvc_abi.rsp --target=x86_64-pc-windows-msvc
            -fsyntax-only -x c++ ${CMAKE_SOURCE_DIR}/src/usb_key_sdk.h)
  set_tests_properties(MsvcAbi.X64BuildStopsWithTheIa32Advice PROPERTIES PASS_REGULAR_EXPRESSION
    "error: \"The USB key SDK is a 32-bit DLL: build this addon for ia32 \\(node-gyp rebuild --arch=ia32; for Electron, @electron/rebuild --arch=ia32\\)")
endfunction()
