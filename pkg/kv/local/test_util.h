#pragma once
// Helpers shared by the driver's tests.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pkg/kv/kvparams/kvparams.h"

namespace vexmor::kv::local {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmor-local-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline kvparams::Config LocalConfig(std::string path, bool enable_logging = false) {
  return {.type = "local", .local = kvparams::Local{.path = std::move(path), .enable_logging = enable_logging}};
}

}  // namespace vexmor::kv::local
