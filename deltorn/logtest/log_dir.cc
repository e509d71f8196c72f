/*
 * Provides temporary log directories, and checkpoint files written with the log library's own
 * Parquet writer. LogDir prepares a store on its directory, and its helpers report failures to the
 * running test instead of returning them.
 */
#include "deltorn/logtest/log_dir.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "deltorn/checkpoints.h"
#include "deltorn/logtest/servers.h"

namespace deltorn::logtest {

LogDir::LogDir(const std::string& name) {
  // Tells directories of the same name within one process apart; atomic, so that threads can
  // create them at once.
  static std::atomic<int> sequence = 0;
  dir_ = (std::filesystem::temp_directory_path() / fmt::format("{}-{}-{}", name, ::getpid(), sequence++)).string();
  std::filesystem::remove_all(dir_);
  url_ = "file://" + dir_ + "/_delta_log/";
  auto s = store::New(url_, nullptr);
  if (!s) ADD_FAILURE() << s.error().Message();
  inner_ = *s;
}

LogDir::~LogDir() { std::filesystem::remove_all(dir_); }

void LogDir::Put(const std::string& name, std::vector<std::string> lines) {
  Error e = inner_->Write(name, iter::NewSliceIter(std::move(lines)), true);
  if (e) ADD_FAILURE() << e.Message();
}

void LogDir::SetTime(const std::string& name, int64_t millis) {
  // last_write_time takes file clock time, whose epoch may differ from the system clock's, so the
  // value has to be converted.
  const auto when =
      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
  std::filesystem::last_write_time(dir_ + "/_delta_log/" + name, when);
}

}  // namespace deltorn::logtest

namespace deltorn::logtest {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, hence the check.
  return v ? v : "";
}

}  // namespace deltorn::logtest

namespace deltorn::logtest {

void WriteCheckpoint(const std::string& log_url, const std::string& name, const std::vector<action::Action>& actions) {
  auto bucket = CheckpointBucketOpener(nullptr)(log_url);
  ASSERT_TRUE(bucket) << bucket.error().Message();
  checkpoint::defaultParquetActionWriter writer(*bucket);
  Error e = writer.Open(name, checkpoint::kSingleActionSchema);
  // The first error ends the loop and skips Close, so it is the one reported below. Wrap puts each
  // action in the single-action row that the schema describes.
  for (size_t i = 0; !e && i < actions.size(); ++i) e = writer.Write(action::Wrap(actions[i]));
  if (!e) e = writer.Close();
  EXPECT_FALSE(e) << e.Message();
}

void LogDir::PutCheckpoint(const std::string& name, const std::vector<action::Action>& actions) {
  WriteCheckpoint(url_, name, actions);
}

}  // namespace deltorn::logtest
