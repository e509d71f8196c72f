/*
 * Uploads a stream as blocks with one reading thread and a fixed set of staging threads. The
 * caller's thread, in Run, takes a buffer from the pool, fills it and queues it; a worker stages
 * it and hands the buffer back. Buffers are the brake: with all of them queued or being staged,
 * Acquire blocks and reading pauses. Each Submit is matched by one decrement of running_, and Run
 * commits only after that count is zero and no failure was recorded.
 */
#include "pkg/block/azure/copier.h"

#include <atomic>
#include <deque>
#include <thread>

#include "pkg/block/errors.h"
#include "pkg/block/random.h"
#include "platform/text/text.h"

namespace vexmor::block::azure {

namespace {

std::atomic<int> peak_buffers{0};

// A block read and waiting for a stager.
struct Chunk {
  std::string* buffer;
  size_t length;
  std::string id;
};

}  // namespace

int PeakCopierBuffers() { return peak_buffers.load(); }

std::string* mmbPool::Acquire() {
  std::unique_lock lock(mu_);
  if (free_.empty() && static_cast<int>(all_.size()) < max_) {
    all_.push_back(std::make_unique<std::string>(size_, '\0'));
    int peak = peak_buffers.load();
    const int count = static_cast<int>(all_.size());
    // A failed exchange reloads peak, so the loop ends once this count is stored or another
    // copier's is at least as high.
    while (count > peak && !peak_buffers.compare_exchange_weak(peak, count)) {
    }
    return all_.back().get();
  }
  cv_.wait(lock, [this] { return !free_.empty(); });
  std::string* b = free_.back();
  free_.pop_back();
  return b;
}

void mmbPool::Release(std::string* buffer) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(buffer);
  }
  // Acquire and Free wait on this one condition variable for different things, so waking a single
  // waiter could pick the wrong one.
  cv_.notify_all();
}

void mmbPool::Free() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return free_.size() == all_.size(); });
  free_.clear();
  all_.clear();
}

int mmbPool::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(all_.size());
}

id::id() : u_(64, '\0') {
  // A failing system random source leaves nothing sound to do.
  if (RandomBytes(std::span<char>(u_.data(), 16))) Panic("random source failed");
  // Version 4 and the RFC variant bits: 0xB7 becomes 0x47 in byte 6, 0xFF becomes 0xBF in byte 8.
  u_[6] = static_cast<char>((u_[6] & 0x0f) | 0x40);
  u_[8] = static_cast<char>((u_[8] & 0x3f) | 0x80);
}

std::string id::next() {
  // Number 258 gives the bytes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) u_[16 + i] = static_cast<char>((num_ >> (24 - 8 * i)) & 0xff);
  all_.push_back(text::Base64Encode(u_));
  ++num_;
  return all_.back();
}

namespace {

class copier {
 public:
  copier(const Context& ctx, Reader& reader, blockWriter& to, const UploadStreamOptions& o)
      : reader_(reader), to_(to), o_(o), buffers_(std::max(1, o.Concurrency), std::max<int64_t>(1, o.BlockSize)) {
    std::tie(ctx_, cancel_) = context::WithCancel(ctx);
    for (int i = 0; i < std::max(1, o.Concurrency); ++i) workers_.emplace_back([this] { Work(); });
  }
  ~copier() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
    // Run must have released every buffer it took, else this would wait forever.
    buffers_.Free();
    cancel_();
  }

  Result<CommitResult> Run() {
    for (;;) {
      std::string* buffer = buffers_.Acquire();
      if (Error err = Failure()) {
        buffers_.Release(buffer);
        return Drain(err);
      }
      size_t filled = 0;
      Error read_err;
      // Read may return less than asked, so short reads are gathered until the block is full. With
      // 1024-byte blocks, 2560 bytes make 1024, 1024 and 512; 2048 bytes make two blocks and then
      // an empty round that queues nothing.
      while (filled < buffer->size()) {
        auto n = reader_.Read(std::span<char>(buffer->data() + filled, buffer->size() - filled));
        if (!n) {
          read_err = n.error();
          break;
        }
        if (*n == 0) break;
        filled += *n;
      }
      if (read_err) {
        buffers_.Release(buffer);
        Error err = Failure();
        // A staging failure or an ended context takes precedence over the read error.
        return Drain(err ? err : read_err);
      }
      if (filled == 0) {
        buffers_.Release(buffer);
        break;
      }
      Submit(buffer, filled);
      if (filled < buffer->size()) break;  // the input ended inside this block
    }
    WaitIdle();
    if (Error err = Failure()) return Fail(err);
    return to_.CommitBlockList(ctx_, ids_.issued(), o_.AccessTier);
  }

 private:
  Error Failure() {
    std::lock_guard lock(mu_);
    if (error_) return error_;
    return ctx_.Err();
  }

  std::unexpected<Error> Drain(const Error& err) {
    WaitIdle();
    return Fail(err);
  }

  void Submit(std::string* buffer, size_t length) {
    {
      std::lock_guard lock(mu_);
      // Ids are issued in reading order, so the committed list keeps the input's order however the
      // stagings finish.
      queue_.push_back(Chunk{buffer, length, ids_.next()});
      ++running_;
    }
    cv_.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return running_ == 0; });
  }

  void Work() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // After the context ends, queued chunks are still taken, released and counted down, just not
      // staged; otherwise WaitIdle would never return.
      if (!ctx_.Done()) {
        auto staged = to_.StageBlock(ctx_, chunk.id, std::string_view(chunk.buffer->data(), chunk.length));
        if (!staged) {
          std::lock_guard lock(mu_);
          if (!error_) error_ = errors::Wrap(staged.error(), "write error");
        }
      }
      buffers_.Release(chunk.buffer);
      {
        std::lock_guard lock(mu_);
        --running_;
      }
      idle_cv_.notify_all();
    }
  }

  Context ctx_;
  CancelFunc cancel_;
  Reader& reader_;
  blockWriter& to_;
  const UploadStreamOptions o_;
  id ids_;  // used by the main loop only
  mmbPool buffers_;

  std::mutex mu_;
  std::condition_variable cv_;       // work queued or closing
  std::condition_variable idle_cv_;  // a staging ended
  std::deque<Chunk> queue_;
  int running_ = 0;  // chunks queued or being staged
  bool closing_ = false;
  Error error_;                        // the first staging failure
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

}  // namespace

Result<CommitResult> copyFromReader(const Context& ctx, Reader& reader, blockWriter& to, const UploadStreamOptions& o) {
  copier c(ctx, reader, to, o);
  return c.Run();
}

}  // namespace vexmor::block::azure
