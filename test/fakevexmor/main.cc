// The fake vexmor server as a program, for end-to-end runs of the service binary. Prints
// "listening on http://127.0.0.1:<port>" once it accepts connections and serves until SIGINT or
// SIGTERM. Seed it through its own API (create repositories, commit records, branches).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/fakevexmor/fake_vexmor.h"

int main(int argc, char** argv) {
  vexmor::test::fakevexmor::FakeVexmor::Options options;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--access-key-id" && has_value) {
      options.access_key_id = argv[++i];
    } else if (arg == "--secret-access-key" && has_value) {
      options.secret_access_key = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--access-key-id ID --secret-access-key SECRET]\n", argv[0]);
      return 2;
    }
  }
  // The secret may also come from the environment, so that it does not show in process listings.
  if (const char* secret = std::getenv("FAKEVEXMOR_SECRET_ACCESS_KEY");
      secret != nullptr && options.secret_access_key.empty()) {
    options.secret_access_key = secret;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vexmor::test::fakevexmor::FakeVexmor server(options, port);
  std::printf("listening on %s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
