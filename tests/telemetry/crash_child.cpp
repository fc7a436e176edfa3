// Sets up the crash log given as the argument, then is killed by SIGSEGV.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/crash.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!velmora::platform::SetupCrashOutput(argv[1])) return 3;
  kill(getpid(), SIGSEGV);
  pause();
  return 4;
}
