# The Windows-only fixtures, included by CMakeLists.txt after the fake SDK's
# variants: the fake SDK with its stdcall entry points exported under
# decorated names, and SDKs that need a library of their own, linked in or
# loaded by name at run time, and one that starts a program. Their
# module-definition files are written from the table in src/usb_key_sdk.h.
if(NOT WIN32)
  return()
endif()

# The decorated variants: decorated_mingw exports "InitSDK@4" as MinGW
# without --kill-at would, decorated_msvc "_InitSDK@4" as MSVC without a
# module-definition file would.
foreach(variant decorated_mingw decorated_msvc)
  set(target fake_sdk_${variant})
  add_library(${target} SHARED test/fake_sdk/fake_sdk.cc)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/test/fake_sdk)
  string(REPLACE "decorated_" "" names ${variant})
  usbkey_write_sdk_def(${CMAKE_BINARY_DIR}/${target}.def NAMES ${names}
    ENTRY_POINTS ${USBKEY_SDK_ALL_ENTRY_POINTS} EXTRA ${FAKE_SDK_CONTROLS})
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.def)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME USBKeySDK PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/${variant}
    CXX_VISIBILITY_PRESET hidden)
  list(APPEND FAKE_SDK_VARIANTS ${variant})
endforeach()

# The dependency and the SDKs that need it, in folders of their own, so that
# neither lies beside the other until a test puts it there.
add_library(sdk_dependency SHARED test/fake_sdk/sdk_dependency.cc)
set_target_properties(sdk_dependency PROPERTIES
  OUTPUT_NAME UsbKeySdkDependency PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/dependency)
usbkey_write_sdk_def(${CMAKE_BINARY_DIR}/dependent_sdk.def ENTRY_POINTS ${USBKEY_SDK_ENTRY_POINTS})
add_library(dependent_sdk SHARED test/fake_sdk/dependent_sdk.cc ${CMAKE_BINARY_DIR}/dependent_sdk.def)
target_include_directories(dependent_sdk PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(dependent_sdk PRIVATE sdk_dependency)
set_target_properties(dependent_sdk PROPERTIES
  OUTPUT_NAME USBKeySDK PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/needs_dependency)

# An SDK that loads that dependency by name itself, in InitSDK.
usbkey_write_sdk_def(${CMAKE_BINARY_DIR}/runtime_loading_sdk.def ENTRY_POINTS ${USBKEY_SDK_ENTRY_POINTS})
add_library(runtime_loading_sdk SHARED test/fake_sdk/runtime_loading_sdk.cc
  ${CMAKE_BINARY_DIR}/runtime_loading_sdk.def)
target_include_directories(runtime_loading_sdk PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(runtime_loading_sdk PROPERTIES
  OUTPUT_NAME USBKeySDK PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/loads_dependency)
list(APPEND FAKE_SDK_VARIANTS loads_dependency)

# An SDK that starts a process of its own in InitSDK, the program beside it.
usbkey_write_sdk_def(${CMAKE_BINARY_DIR}/process_starting_sdk.def ENTRY_POINTS ${USBKEY_SDK_ENTRY_POINTS})
add_library(process_starting_sdk SHARED test/fake_sdk/process_starting_sdk.cc
  ${CMAKE_BINARY_DIR}/process_starting_sdk.def)
target_include_directories(process_starting_sdk PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_executable(long_running test/fake_sdk/long_running.cc)
set_target_properties(process_starting_sdk PROPERTIES OUTPUT_NAME USBKeySDK PREFIX "")
set_target_properties(process_starting_sdk long_running PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${FAKE_SDK_DIR}/starts_program)
