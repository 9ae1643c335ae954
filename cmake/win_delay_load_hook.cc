// Linked into the Win32 Node modules, which import Node's API from
// "node.exe" lazily: the first call into it asks this hook for that module,
// and the hook hands back the program that is running, so that the module
// works in any program that exports Node's API under another name (a
// renamed node.exe, a single-executable app), and never makes Windows look
// for, or load, a second node.exe.

// delayimp.h uses windows.h's types without including it.
// clang-format off
#include <windows.h>
#include <delayimp.h>
// clang-format on

namespace {

FARPROC WINAPI RunningProgramForNode(unsigned notification,
                                     PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary ||
      _stricmp(info->szDll, "node.exe") != 0) {
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

// The delay-load helper calls this hook before each of its steps.
PfnDliHook __pfnDliNotifyHook2 = RunningProgramForNode;
