# The Node modules for 32-bit Windows, built to load into a real node.exe
# (scripts/win32-node.sh fetches it with its headers and makes its import
# libraries). node.exe exports V8 with the MSVC C++ ABI, which MinGW's g++
# cannot call, so the files that use V8 are compiled by clang in MSVC ABI
# mode; everything else, and the link, is MinGW's, as for the tests. The
# two halves meet only through functions with C linkage.
find_program(USBKEY_CLANG clang REQUIRED)
set(node_dir ${USBKEY_WIN32_NODE_DIR})
set(libcxx_headers /usr/lib/llvm-14/include/c++/v1 CACHE PATH "libc++'s headers, used for their declarations only")
set(msvc_abi_flags
  --target=i686-pc-windows-msvc -fms-compatibility-version=19.29 -fgnuc-version=12
  -std=c++17 -O2 -fno-exceptions -nostdinc++
  -isystem ${libcxx_headers} -isystem /usr/i686-w64-mingw32/include
  -isystem ${node_dir}/include/node -I${CMAKE_SOURCE_DIR}/src
  -D_X86_ -D__CRT__NO_INLINE -D_LIBCPP_NO_VCRUNTIME -D_LIBCPP_NO_AUTO_LINK
  -DBUILDING_NODE_EXTENSION -DWIN32_LEAN_AND_MEAN
  -include ${CMAKE_SOURCE_DIR}/cmake/msvc_abi_prelude.h)

# Compiles `source` with clang in MSVC ABI mode into an object file, whose
# path goes to `object_variable`.
function(compile_msvc_abi source object_variable)
  get_filename_component(name ${source} NAME_WE)
  set(object ${CMAKE_BINARY_DIR}/msvc_abi/${name}.obj)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msvc_abi
    COMMAND ${USBKEY_CLANG} ${msvc_abi_flags} -MD -MF ${object}.d
            -c ${CMAKE_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/cmake/msvc_abi_prelude.h
    DEPFILE ${object}.d
    COMMENT "Compiling ${source} for node.exe's C++ ABI")
  set(${object_variable} ${object} PARENT_SCOPE)
endfunction()

compile_msvc_abi(src/main.cc addon_binding)
compile_msvc_abi(bench/floor_addon.cc floor_binding)
compile_msvc_abi(test/fixtures/other_abi_addon.cc other_abi_binding)

add_library(addon MODULE ${addon_binding} src/key_data_cache.cc
  src/usb_key_access.cc src/trace.cc ${USBKEY_PLATFORM_SOURCE})
add_library(floor MODULE ${floor_binding})
add_library(other_abi MODULE ${other_abi_binding})
add_library(unregistered MODULE test/fixtures/unregistered_addon.cc)
add_library(fake_sdk_control MODULE test/fake_sdk/control_addon.cc ${USBKEY_PLATFORM_SOURCE})
target_include_directories(fake_sdk_control PRIVATE ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/test/fake_sdk ${node_dir}/include/node)
target_compile_definitions(fake_sdk_control PRIVATE NODE_GYP_MODULE_NAME=fake_sdk_control)

foreach(module addon floor other_abi unregistered fake_sdk_control)
  # node.exe's C++ names go in one import library and its C names in the
  # other; a module that imports from node.exe must export nothing of its
  # own but what its sources mark for export.
  target_link_libraries(${module} PRIVATE ${node_dir}/lib/libnode_cxx.a ${node_dir}/lib/libnode_c.a)
  target_link_options(${module} PRIVATE -Wl,--exclude-all-symbols -s)
  set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".node"
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/node)
endforeach()

# The module in the place where the package looks for a prebuilt one.
add_custom_command(TARGET addon POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:addon>
          ${CMAKE_SOURCE_DIR}/build/win32-ia32/addon.node)
