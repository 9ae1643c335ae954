// usbkey-host-job.exe <pid>: puts the process <pid>, the host's child that
// runs this program, in a job object of its own, which ends every process
// in it when its last handle closes, and hands the only lasting handle to
// that process. The processes that the SDK starts in the child join the
// child's job, so they end when the child ends, however it ends: closed,
// killed by its watchdog, or crashed. The handle is not inheritable, so no
// process that the child starts keeps the job open.
//
// The child is usually in a job already: libuv puts each process it starts
// in one that lets their own children leave it silently. The new job nests
// inside it and lets no process leave, and a process started in a nested
// job stays in every job above it that it was in.
//
// Exit status: 0 when the process is in the job, 2 when the command line
// names no process, 1 when the system refused a step; the system's code is
// then written to standard error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

int Refused(const char* step) {
  fprintf(stderr, "%s failed: system error %lu\n", step, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  unsigned long pid = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
  if (pid == 0 || *end != '\0') {
    fprintf(stderr, "usage: usbkey-host-job <process id>\n");
    return 2;
  }
  HANDLE process = OpenProcess(
      PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_DUP_HANDLE, FALSE, pid);
  if (process == nullptr) return Refused("OpenProcess");
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Refused("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return Refused("SetInformationJobObject");
  // The process holds the job's handle before it joins it: from then on
  // this program's own handle, closed when it exits, is not the last.
  HANDLE handed = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), job, process, &handed, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return Refused("DuplicateHandle");
  if (!AssignProcessToJobObject(job, process))
    return Refused("AssignProcessToJobObject");
  return 0;
}
