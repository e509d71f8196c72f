#pragma once
// Runs a program as a child process for tests that exercise the real binaries: arguments,
// environment and working directory chosen by the test, output captured, signals delivered.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexmor::testing {

struct SubprocessOptions {
  std::vector<std::string> args{};           // args[0] is the program path
  std::map<std::string, std::string> env{};  // the whole environment of the child
  std::string cwd{};                         // empty: the test's own
  // When set, the child's standard output and error both go to this file instead of pipes, so a
  // child that writes a lot is never held up by a pipe nobody empties; Stdout() then returns the
  // file's contents and Stderr() nothing.
  std::string output_path{};
};

class Subprocess {
 public:
  explicit Subprocess(const SubprocessOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Waits until the combined output holds `needle` or the child ends or the timeout passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // The child's process id, for looking at it under /proc.
  pid_t Pid() const { return pid_; }
  // Whether the child has not ended yet.
  bool Running();
  // Waits for the child to end and returns its exit status (128 + signal when killed); empty on
  // time-out, after which the child is killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The child's process id, for reading what the system reports about it (/proc/<pid>).
  pid_t pid() const { return pid_; }

  // Everything the child wrote to standard output and standard error so far.
  std::string Stdout();
  std::string Stderr();

 private:
  void Pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The environment with only PATH and the given variables.
std::map<std::string, std::string> MinimalEnv(std::map<std::string, std::string> extra = {});

}  // namespace vexmor::testing
