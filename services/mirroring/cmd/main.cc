// Entry point of the replication service.

#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  bool run = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "run") run = true;
  }
  if (!run) {
    std::fputs("Usage: vexmor-replication [--config FILE] run\n", stderr);
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
