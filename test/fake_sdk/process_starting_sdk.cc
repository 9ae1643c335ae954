// A fake SDK that starts a process of its own in InitSDK, as an SDK may
// start a helper: long_running.exe from its own folder, which runs for five
// minutes unless it is ended. Its one drive, E, holds as key data that
// process's id, or "not started".
#include <windows.h>

#include <cstdint>
#include <string>

#include "usb_key_sdk.h"

namespace {

DWORD startedId = 0;

std::wstring OwnFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnFolder), &self);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring file(path);
  return file.substr(0, file.find_last_of(L"\\/") + 1);
}

}  // namespace

extern "C" int32_t USBKEY_SDK_CALL InitSDK(ConnectionStateCallback) {
  std::wstring program = OwnFolder() + L"long_running.exe";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started))
    return -1;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  startedId = started.dwProcessId;
  return 0;
}

extern "C" int32_t USBKEY_SDK_CALL GetRemovableDrives(WideChar* driveList) {
  driveList[0] = L'E';
  driveList[1] = L'\0';
  return 0;
}

extern "C" int32_t USBKEY_SDK_CALL GetData(WideChar driveLetter,
                                           WideChar* keyData) {
  if (driveLetter != L'E') return -1;
  std::wstring text =
      startedId == 0 ? L"not started" : std::to_wstring(startedId);
  lstrcpynW(keyData, text.c_str(), static_cast<int>(kKeyDataUnits));
  return 0;
}
