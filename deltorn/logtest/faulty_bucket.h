#pragma once
// Local log directories behind a storage that fails on purpose: the Nth listing page or the Nth
// object read of a run fails, so a test can show that every walk of the log turns such a failure
// into an error rather than into a shorter log.

#include <memory>
#include <mutex>
#include <string>

#include "deltorn/blob/mux.h"

namespace deltorn::logtest {

// The failure a faulty bucket reports.
inline const vexmor::Error ErrInjected = vexmor::errors::New("injected storage failure");

// Counts and faults shared by every bucket opened through one mux (the log store, the checkpoint
// reader and the checkpoint writer each open their own).
class Faults {
 public:
  // Starts a run: counts from zero; the list-th listing page and the get-th object read fail
  // (1-based; 0 fails none).
  void Arm(int list, int get);
  int Lists() const;
  int Gets() const;
  // "list" or the key of the read that failed in this run; "" when none failed.
  std::string Failed() const;

  // For the buckets: whether this call fails; key is "" for a listing page.
  bool NextList();
  bool NextGet(const std::string& key);

 private:
  mutable std::mutex mu_;
  int lists_ = 0;
  int gets_ = 0;
  int fail_list_ = 0;
  int fail_get_ = 0;
  std::string failed_;
};

// Registers the scheme "file" on mux: directories opened as buckets whose listings come in pages of
// at most page_cap objects (so that a small log spans many pages) and that fail as faults says.
void RegisterFaultyFileOpener(blob::URLMux& mux, std::shared_ptr<Faults> faults, int page_cap);

}  // namespace deltorn::logtest
