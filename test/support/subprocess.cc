/*
 * Forks and executes a program, then collects its output through two pipes or by rereading one
 * file. Pump is the one place that reads output; waiting for text, waiting for the end and the
 * output getters all go through it. status_ is set when waitpid has reaped the child, and from
 * then on the process id is neither signalled nor waited for.
 */
#include "test/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vexmor::testing {

Subprocess::Subprocess(const SubprocessOptions& options) {
  int out[2];
  int err[2];
  if (options.output_path.empty()) {
    // Close-on-exec keeps these descriptors out of the executed program; the copies that dup2
    // makes on 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else {
    // The child writes the file; the parent reads it from the start as it grows.
    out[1] = ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("open " + options.output_path);
    // A duplicate shares the open file, so both streams append to it, while the two closes after
    // the fork still act on separate descriptors.
    err[1] = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
    out[0] = ::open(options.output_path.c_str(), O_RDONLY | O_CLOEXEC);
    err[0] = -1;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken only after env_strings is complete, because a growing vector moves its
  // strings and would leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // A blocked-signal mask survives execve, so it is cleared for the child to receive what Signal
    // sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The directory changes before execve, so a relative args[0] is resolved against cwd. A
    // failure of either ends the child with status 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report its end, even after the child
  // was gone.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Subprocess::Pump(std::chrono::milliseconds timeout) {
  char buf[4096];
  if (err_fd_ < 0) {
    // A file is always readable: take what was added since, and wait only when nothing was.
    size_t got = 0;
    for (ssize_t n; (n = read(out_fd_, buf, sizeof buf)) > 0; got += static_cast<size_t>(n)) {
      out_.append(buf, static_cast<size_t>(n));
    }
    // Polling no descriptors is a plain sleep.
    if (got == 0 && timeout.count() > 0) poll(nullptr, 0, static_cast<int>(timeout.count()));
    return;
  }
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
  }
}

bool Subprocess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos) return true;
    const bool running = Running();
    Pump(std::chrono::milliseconds(running ? 20 : 0));
    if (status_) {
      Pump(std::chrono::milliseconds(0));
      return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
    }
  }
  return false;
}

void Subprocess::Signal(int sig) {
  // A reaped process id may be given to another process, so it must not be signalled any more.
  if (!status_) kill(pid_, sig);
}

bool Subprocess::Running() {
  int status = 0;
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    // A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !status_;
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // The blocking wait reaps the killed child, so no zombie remains and the destructor does not
      // kill again.
      waitpid(pid_, &status, 0);
      status_ = 128 + SIGKILL;
      return std::nullopt;
    }
    // Emptying the pipes while waiting keeps a child with much output from blocking on a full pipe
    // and never ending.
    Pump(std::chrono::milliseconds(20));
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 50; ++i) {
    size_t before = out_.size() + err_.size();
    Pump(std::chrono::milliseconds(1));
    if (out_.size() + err_.size() == before) break;
  }
  return status_;
}

std::string Subprocess::Stdout() {
  Pump(std::chrono::milliseconds(0));
  return out_;
}

std::string Subprocess::Stderr() {
  Pump(std::chrono::milliseconds(0));
  return err_;
}

std::map<std::string, std::string> MinimalEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // The given variables come last, so they override inherited ones, PATH included.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace vexmor::testing
