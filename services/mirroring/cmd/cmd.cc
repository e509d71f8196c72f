#include "services/mirroring/cmd/cmd.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "pkg/logging/logging.h"
#include "platform/settings/loader.h"
#include "platform/text/text.h"

namespace vexmor::mirroring::cmd {

namespace {

constexpr const char* kEnvPrefix = "REPLICATION";

// Names tried in each search directory, in order; whatever the extension, the file is YAML.
constexpr std::array<const char*, 13> kConfigNames = {
    "config.json", "config.toml",   "config.yaml",   "config.yml", "config.properties", "config.props", "config.prop",
    "config.hcl",  "config.tfvars", "config.dotenv", "config.env", "config.ini",        "config"};

[[noreturn]] void FatalStartup(const std::string& file, const Error& err) {
  logging::ContextUnavailable()
      .WithFields({{"phase", "startup"}, {"file", file}})
      .WithError(err)
      .Fatal("Failed to find a config file");
  std::abort();  // Fatal does not return
}

std::string Extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// Finds and reads the configuration file into the loader. No file found in the search path is
// not an error; any other failure ends the process.
void InitConfig(settings::Loader& loader, const std::string& named) {
  std::string file = named;
  if (file.empty()) {
    auto home = HomeDir();
    if (!home) {
      logging::ContextUnavailable().WithError(home.error()).Fatal("Get home directory");
      std::abort();
    }
    const std::string dirs[] = {".", *home + "/.replication", "/etc/replication"};
    for (const auto& dir : dirs) {
      for (const char* name : kConfigNames) {
        std::string candidate = dir + "/" + name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
          file = candidate;
          break;
        }
      }
      if (!file.empty()) break;
    }
  } else if (auto ext = Extension(file); ext != "yaml" && ext != "yml" && ext != "json") {
    // JSON is read as the YAML it also is; other formats are not supported.
    FatalStartup(file, errors::Errorf("Unsupported Config Type \"{}\"", ext));
  }
  settings::RegisterKeys<Configuration>(loader);
  if (!file.empty()) {
    if (Error err = loader.ReadFile(file)) FatalStartup(file, err);
  }
  SetConfigDefaults(loader);
}

void PreRun(const settings::Loader& loader, Configuration& cfg) {
  if (Error err = settings::DecodeStrict(loader, cfg)) {
    logging::FromContext(context::Background()).WithError(err).Fatal("Load config");
    std::abort();
  }
  // Before the logger takes the settings: an unknown level or format is one of the faults.
  if (Error err = ValidateConfiguration(cfg)) {
    logging::FromContext(context::Background()).WithError(err).Fatal("Load config");
    std::abort();
  }
  logging::SetOutputFormat(cfg.Logging.Format);
  (void)logging::SetOutputs(cfg.Logging.Output, cfg.Logging.FileMaxSizeMB, cfg.Logging.FilesKeep);
  logging::SetLevel(cfg.Logging.Level);
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail(errors::New("user: Current requires cgo or $USER set in environment"));
  }
  return std::string(found->pw_dir);
}

int Execute(int argc, char** argv) {
  // Termination signals are taken by the run command's watcher thread; block them before any
  // thread exists so that every later thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"vexmor-replication", "vexmor-replication"};
  app.require_subcommand(1);
  std::string config_file;
  app.add_option("-c,--config", config_file, "Config file");

  RunFlags flags;
  std::string upload_abort_timeout = "30s";
  auto* run = app.add_subcommand("run", "run replication service");
  run->fallthrough();  // lets --config follow the sub-command, as a persistent flag
  run->add_flag("--create-as-created-for-testing", flags.create_as_created_for_testing,
                "Add new mirrors as created for testing");
  run->add_option("--upload-abort-timeout", upload_abort_timeout, "timeout for multipart upload abort requests")
      ->check([](const std::string& v) { return text::ParseDuration(v) ? std::string() : "invalid duration " + v; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  flags.upload_abort_timeout = *text::ParseDuration(upload_abort_timeout);

  settings::Loader loader(kEnvPrefix);
  InitConfig(loader, config_file);
  Configuration cfg;
  PreRun(loader, cfg);
  return Run(cfg, flags);
}

}  // namespace vexmor::mirroring::cmd
