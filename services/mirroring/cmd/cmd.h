#pragma once
// The command line of vexmor-replication: the root command loads the configuration and sets up
// logging for every sub-command; `run` runs the service.

#include <string>

#include "services/mirroring/configuration.h"

namespace vexmor::mirroring::cmd {

// Runs the command tree on the process arguments and returns the process exit status.
int Execute(int argc, char** argv);

// Flags of the run sub-command.
struct RunFlags {
  bool create_as_created_for_testing = false;  // accepted, read by nothing
  config::Duration upload_abort_timeout{std::chrono::seconds(30)};
};

// The run handler; returns when the service has shut down.
int Run(const Configuration& cfg, const RunFlags& flags);

// The user's home directory: $HOME, else the account database.
Result<std::string> HomeDir();

}  // namespace vexmor::mirroring::cmd
