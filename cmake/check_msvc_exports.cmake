# Checks that the object file OBJECT tells MSVC's linker to export each of
# EXPORTS ("Name=_Name@N") and defines each one's internal name.
execute_process(COMMAND ${READOBJ} --coff-directives ${OBJECT}
  OUTPUT_VARIABLE directives COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NM} --defined-only ${OBJECT}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "[ \t\r\n]+" " " directives "${directives} ")
foreach(export ${EXPORTS})
  string(REGEX REPLACE "^[^=]*=" "" internal "${export}")
  string(FIND "${directives}" " /EXPORT:${export} " found_directive)
  if(found_directive EQUAL -1)
    message(FATAL_ERROR "no /EXPORT:${export} directive in ${OBJECT}:\n${directives}")
  endif()
  string(REGEX MATCH "\n[0-9a-f]+ T ${internal}\n" found_symbol "\n${symbols}")
  if(NOT found_symbol)
    message(FATAL_ERROR "${internal} is not defined in ${OBJECT}:\n${symbols}")
  endif()
  message(STATUS "exports ${export}")
endforeach()
