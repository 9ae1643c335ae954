# The build's facts, each read from its one home: the addon's source lists
# from sources.gypi (which binding.gyp includes), the SDK's entry points and
# their argument bytes from the table in src/usb_key_sdk.h, the toolchain
# pins from scripts/toolchain.json and scripts/windows-node.json
# (cmake/pins.cmake), and Node's headers
# from the folder of a Node program. CMake configures again when one of
# those files changes.
include(${CMAKE_CURRENT_LIST_DIR}/pins.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/sources.gypi ${CMAKE_SOURCE_DIR}/src/usb_key_sdk.h
  ${CMAKE_SOURCE_DIR}/scripts/toolchain.json ${CMAKE_SOURCE_DIR}/scripts/windows-node.json)

# The source lists: USBKEY_BINDING_SOURCES, USBKEY_CORE_SOURCES and
# USBKEY_PLATFORM_SOURCES (this platform's), from the gyp include, which is
# JSON but for its comment lines.
file(READ ${CMAKE_SOURCE_DIR}/sources.gypi usbkey_gypi)
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" usbkey_gypi "${usbkey_gypi}")
function(usbkey_gypi_list variable out)
  string(JSON count LENGTH "${usbkey_gypi}" variables ${variable})
  math(EXPR last "${count} - 1")
  set(files "")
  foreach(index RANGE ${last})
    string(JSON file GET "${usbkey_gypi}" variables ${variable} ${index})
    list(APPEND files ${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
usbkey_gypi_list(usbkey_binding_sources USBKEY_BINDING_SOURCES)
usbkey_gypi_list(usbkey_core_sources USBKEY_CORE_SOURCES)
if(WIN32)
  usbkey_gypi_list(usbkey_platform_win_sources USBKEY_PLATFORM_SOURCES)
else()
  usbkey_gypi_list(usbkey_platform_posix_sources USBKEY_PLATFORM_SOURCES)
endif()

# The SDK's entry points, in the table's order: those that the addon stores
# and calls as USBKEY_SDK_ENTRY_POINTS, with the bytes each one's arguments
# take as USBKEY_SDK_ARGUMENT_BYTES_<name>, and those it only looks up too
# as USBKEY_SDK_ALL_ENTRY_POINTS: one "  STORED(Name, N)" or
# "  DROPPED(Name)" line each.
file(READ ${CMAKE_SOURCE_DIR}/src/usb_key_sdk.h usbkey_sdk_header)
string(REGEX MATCHALL "\n  (STORED\\([A-Za-z_][A-Za-z0-9_]*, [0-9]+\\)|DROPPED\\([A-Za-z_][A-Za-z0-9_]*\\))"
  usbkey_sdk_rows "${usbkey_sdk_header}")
set(USBKEY_SDK_ENTRY_POINTS "")
set(USBKEY_SDK_ALL_ENTRY_POINTS "")
foreach(row ${usbkey_sdk_rows})
  string(REGEX MATCH "\\(([A-Za-z0-9_]+)(, ([0-9]+))?\\)" matched "${row}")
  list(APPEND USBKEY_SDK_ALL_ENTRY_POINTS ${CMAKE_MATCH_1})
  if(NOT CMAKE_MATCH_3 STREQUAL "")
    list(APPEND USBKEY_SDK_ENTRY_POINTS ${CMAKE_MATCH_1})
    set(USBKEY_SDK_ARGUMENT_BYTES_${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
  endif()
endforeach()
if(NOT USBKEY_SDK_ENTRY_POINTS)
  message(FATAL_ERROR "src/usb_key_sdk.h: no \"  STORED(Name, N)\" line in USBKEY_SDK_ENTRY_POINTS")
endif()

# Writes a module-definition file that exports each of `entry_points` under
# its plain name, as a vendor's .def file exports it: a stored one is a
# stdcall function named "Name@N" inside the library, a dropped one a plain
# C function. With NAMES mingw or NAMES msvc, a stored one is exported under
# the decorated name that MinGW without --kill-at ("Name@N") or MSVC
# without a .def file ("_Name@N") would give it. Each of the names that
# follow the EXTRA keyword is exported as it is.
function(usbkey_write_sdk_def file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAMES" "ENTRY_POINTS;EXTRA")
  set(text "EXPORTS\n")
  foreach(entry ${arg_ENTRY_POINTS})
    if(NOT DEFINED USBKEY_SDK_ARGUMENT_BYTES_${entry})
      list(APPEND arg_EXTRA ${entry})
      continue()
    endif()
    set(internal ${entry}@${USBKEY_SDK_ARGUMENT_BYTES_${entry}})
    if(NOT arg_NAMES)
      set(exported ${entry})
    elseif(arg_NAMES STREQUAL mingw)
      set(exported ${internal})
    elseif(arg_NAMES STREQUAL msvc)
      set(exported _${internal})
    else()
      message(FATAL_ERROR "usbkey_write_sdk_def: NAMES is mingw or msvc, not ${arg_NAMES}")
    endif()
    string(APPEND text "  ${exported}=${internal}\n")
  endforeach()
  foreach(name ${arg_EXTRA})
    string(APPEND text "  ${name}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
endfunction()

# Node's headers: the include/node folder beside the bin folder of the Node
# program `node` (the layout of an installed Node and of the registry's
# node-<platform>-<arch> packages), into `out`, and the C++ standard those
# headers need into `standard_out`.
function(usbkey_node_headers node out standard_out)
  get_filename_component(real ${node} REALPATH)
  get_filename_component(bin ${real} DIRECTORY)
  get_filename_component(include ${bin}/../include/node ABSOLUTE)
  if(NOT EXISTS ${include}/node_version.h)
    message(FATAL_ERROR "No Node headers for ${node}: ${include}/node_version.h is missing. "
      "Install them (Debian: apt-get install libnode-dev) or set USBKEY_BUILD_NODE to a Node program "
      "that has include/node beside its bin folder.")
  endif()
  file(STRINGS ${include}/node_version.h major REGEX "^#define NODE_MAJOR_VERSION [0-9]+")
  string(REGEX MATCH "[0-9]+$" major "${major}")
  # V8's headers need C++20 from Node 24 on.
  if(major GREATER_EQUAL 24)
    set(${standard_out} 20 PARENT_SCOPE)
  else()
    set(${standard_out} 17 PARENT_SCOPE)
  endif()
  set(${out} ${include} PARENT_SCOPE)
endfunction()
