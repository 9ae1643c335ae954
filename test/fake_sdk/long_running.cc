// A program that runs for five minutes unless it is ended: what the process
// starting fake SDK starts.
#include <windows.h>

int main() {
  Sleep(5 * 60 * 1000);
  return 0;
}
