/*
 * Wraps local file buckets so that a chosen listing page or object read fails.
 * RegisterFaultyFileOpener puts an opener on the mux, and each bucket it opens shares one Faults
 * object, which counts calls across all of them under a mutex. Writes and existence checks pass
 * through uncounted.
 */
#include "deltorn/logtest/faulty_bucket.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace deltorn::logtest {

namespace {

using vexmor::Context;
using vexmor::Error;
using vexmor::Result;

class FaultyBucket final : public blob::Bucket {
 public:
  FaultyBucket(blob::BucketPtr inner, std::shared_ptr<Faults> faults, int page_cap)
      : inner_(std::move(inner)), faults_(std::move(faults)), page_cap_(page_cap) {}
  Result<vexmor::block::ReaderPtr> NewReader(const Context& ctx, const std::string& key) override {
    // Asked before the inner bucket is touched, so a read of a missing key counts too.
    if (faults_->NextGet(key)) return vexmor::Fail(ErrInjected);
    return inner_->NewReader(ctx, key);
  }
  Error Write(const Context& ctx, const std::string& key, vexmor::block::Reader& data,
              const blob::WriterOptions& options) override {
    return inner_->Write(ctx, key, data, options);
  }
  Result<bool> Exists(const Context& ctx, const std::string& key) override { return inner_->Exists(ctx, key); }
  Result<blob::ListPage> List(const Context& ctx, const std::string& prefix, const std::string& page_token,
                              int page_size) override {
    if (faults_->NextList()) return vexmor::Fail(ErrInjected);
    // Smaller pages mean more List calls for the same log, and so more points at which a run can
    // fail.
    return inner_->List(ctx, prefix, page_token, std::min(page_size, page_cap_));
  }

 private:
  const blob::BucketPtr inner_;
  const std::shared_ptr<Faults> faults_;
  const int page_cap_;
};

class FaultyOpener final : public blob::BucketURLOpener {
 public:
  FaultyOpener(std::shared_ptr<Faults> faults, int page_cap) : faults_(std::move(faults)), page_cap_(page_cap) {}
  Result<blob::BucketPtr> OpenBucketURL(const Context&, const vexmor::httpclient::URL& url) override {
    // The path arrives percent-encoded, while the file system needs the plain name.
    auto dir = vexmor::httpclient::Unescape(url.escaped_path);
    if (!dir) return vexmor::Fail(dir.error());
    auto inner = blob::OpenFileBucket(*dir, true);
    if (!inner) return vexmor::Fail(inner.error());
    return blob::BucketPtr(std::make_shared<FaultyBucket>(*std::move(inner), faults_, page_cap_));
  }

 private:
  const std::shared_ptr<Faults> faults_;
  const int page_cap_;
};

}  // namespace

void Faults::Arm(int list, int get) {
  // One lock covers counts, targets and result, so no call sees a half-started run.
  std::lock_guard lock(mu_);
  lists_ = gets_ = 0;
  fail_list_ = list;
  fail_get_ = get;
  failed_.clear();
}

int Faults::Lists() const {
  std::lock_guard lock(mu_);
  return lists_;
}

int Faults::Gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}

std::string Faults::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool Faults::NextList() {
  std::lock_guard lock(mu_);
  // Equality makes the fault strike once: after Arm(2, 0) the second page fails and the third
  // succeeds. The count is at least 1 here, so a target of 0 never matches.
  if (++lists_ != fail_list_) return false;
  failed_ = "list";
  return true;
}

bool Faults::NextGet(const std::string& key) {
  std::lock_guard lock(mu_);
  if (++gets_ != fail_get_) return false;
  failed_ = key;
  return true;
}

void RegisterFaultyFileOpener(blob::URLMux& mux, std::shared_ptr<Faults> faults, int page_cap) {
  Error e = mux.RegisterBucket("file", std::make_shared<FaultyOpener>(std::move(faults), page_cap));
  if (e) ADD_FAILURE() << e.Message();
}

}  // namespace deltorn::logtest
