# Writes a module-definition file, DEF, that lists every export of the
# Windows program PROGRAM, as llvm-readobj (READOBJ) reads them, under the
# name node.exe, which the modules import from whatever the program is
# called.
execute_process(COMMAND ${READOBJ} --coff-exports ${PROGRAM}
  OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n *Name: [^\n]+" names "${listing}")
set(text "LIBRARY node.exe\nEXPORTS\n")
foreach(name ${names})
  string(REGEX REPLACE "^\n *Name: " "" name "${name}")
  string(APPEND text "  ${name}\n")
endforeach()
file(WRITE ${DEF} "${text}")
