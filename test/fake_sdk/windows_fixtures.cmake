# The Windows-only fixtures, included by CMakeLists.txt after the fake SDK's
# variants: the fake SDK with its stdcall entry points exported under
# decorated names, and an SDK that needs a library of its own. The entry
# points and their argument bytes come from the table in src/usb_key_sdk.h.
if(NOT WIN32)
  return()
endif()

# Each entry point with its argument bytes, as in "InitSDK@4", from the
# table that cmake/build_graph.cmake reads.
set(sdk_entry_points "")
foreach(entry ${USBKEY_SDK_ENTRY_POINTS})
  list(APPEND sdk_entry_points ${entry}@${USBKEY_SDK_ARGUMENT_BYTES_${entry}})
endforeach()

# The export name of each decorated variant: MinGW without --kill-at keeps
# "InitSDK@4", MSVC without a module-definition file writes "_InitSDK@4".
set(decorated_prefix_decorated_mingw "")
set(decorated_prefix_decorated_msvc "_")
foreach(variant decorated_mingw decorated_msvc)
  set(target fake_sdk_${variant})
  add_library(${target} SHARED test/fake_sdk/fake_sdk.cc)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/test/fake_sdk)
  set(exports "EXPORTS\n")
  foreach(entry ${sdk_entry_points})
    string(APPEND exports "  ${decorated_prefix_${variant}}${entry}=${entry}\n")
  endforeach()
  foreach(control ${FAKE_SDK_CONTROLS})
    string(APPEND exports "  ${control}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/${target}.def "${exports}")
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.def)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME USBKeySDK PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/${variant}
    CXX_VISIBILITY_PRESET hidden)
  list(APPEND FAKE_SDK_VARIANTS ${variant})
endforeach()

# The dependency and the SDK that needs it, in folders of their own, so that
# neither lies beside the other until a test puts it there.
add_library(sdk_dependency SHARED test/fake_sdk/sdk_dependency.cc)
set_target_properties(sdk_dependency PROPERTIES
  OUTPUT_NAME UsbKeySdkDependency PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/dependency)
set(exports "EXPORTS\n")
foreach(entry ${sdk_entry_points})
  string(REGEX REPLACE "@.*" "" plain ${entry})
  string(APPEND exports "  ${plain}=${entry}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/dependent_sdk.def "${exports}")
add_library(dependent_sdk SHARED test/fake_sdk/dependent_sdk.cc ${CMAKE_BINARY_DIR}/dependent_sdk.def)
target_include_directories(dependent_sdk PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(dependent_sdk PRIVATE sdk_dependency)
set_target_properties(dependent_sdk PROPERTIES
  OUTPUT_NAME USBKeySDK PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/needs_dependency)
