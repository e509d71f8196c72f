#pragma once
// A table log directory on the local file system for tests: a real local log store that also
// records where listings start, with helpers to place files and their modification times.

#include <mutex>
#include <string>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/store/store.h"

namespace deltorn::logtest {

using vexmor::Error;
using vexmor::Result;

// Writes the actions as a Parquet checkpoint file of that name in the log directory at log_url.
void WriteCheckpoint(const std::string& log_url, const std::string& name, const std::vector<action::Action>& actions);

class LogDir : public store::Store {
 public:
  // A fresh directory under the temporary directory, removed again by the destructor.
  explicit LogDir(const std::string& name);
  ~LogDir() override;
  LogDir(const LogDir&) = delete;
  LogDir& operator=(const LogDir&) = delete;

  // Writes the lines as the file name, replacing it.
  void Put(const std::string& name, std::vector<std::string> lines = {});
  // Writes the actions as a Parquet checkpoint file of that name, one row each.
  void PutCheckpoint(const std::string& name, const std::vector<action::Action>& actions);
  // Sets the file's modification time, in milliseconds since the epoch.
  void SetTime(const std::string& name, int64_t millis);
  const std::string& Url() const { return url_; }

  Error Create(const std::string& n) override { return inner_->Create(n); }
  Result<bool> Exists(const std::string& n) override { return inner_->Exists(n); }
  bool IsPartialWriteVisible(const std::string& n) override { return inner_->IsPartialWriteVisible(n); }
  Result<iter::IterPtr<store::FileMeta>> ListFrom(const std::string& n) override {
    {
      std::lock_guard lock(listings_mu_);  // stores are shared between threads
      listings.push_back(n);
    }
    return inner_->ListFrom(n);
  }
  Result<iter::IterPtr<std::string>> Read(const std::string& n) override { return inner_->Read(n); }
  Result<std::string> ResolvePathOnPhysicalStore(const std::string& n) override {
    return inner_->ResolvePathOnPhysicalStore(n);
  }
  std::string Root() override { return inner_->Root(); }
  Error Write(const std::string& n, iter::IterPtr<std::string> l, bool o) override {
    return inner_->Write(n, std::move(l), o);
  }

  std::vector<std::string> listings;  // start names of every ListFrom, in order

 private:
  std::mutex listings_mu_;
  std::string dir_;
  std::string url_;  // of the log directory, ending in "/"
  store::StorePtr inner_;
};

}  // namespace deltorn::logtest
