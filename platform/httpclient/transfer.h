#pragma once
// The client's libcurl side: the pool of connection slots and one exchange on a slot. Includes
// libcurl, so only the client's own sources include it.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "platform/httpclient/client.h"

namespace vexmor::httpclient::internal {

using SteadyClock = std::chrono::steady_clock;

// A connection slot: a multi handle owns the connection cache that its one easy handle uses, so
// the connection outlives the request and is found again by the next request of that slot.
struct Slot {
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* multi;
  CURL* easy;
  SteadyClock::time_point idle_since;
};

// Idle slots by origin, and what all slots of a client share: name lookups and TLS sessions. Held
// by the client and by every exchange in flight, so it outlives both.
class Pool {
 public:
  explicit Pool(ClientOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ClientOptions& Options() const { return options_; }
  CURLSH* Share() const { return share_; }

  // An idle slot of origin, or a new one.
  std::unique_ptr<Slot> Take(const std::string& origin);
  // Keeps the slot for reuse when the limits allow; otherwise says why it was closed.
  Error Put(const std::string& origin, std::unique_ptr<Slot> slot);

 private:
  const ClientOptions options_;
  CURLSH* share_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle_;  // most recent last
  size_t idle_total_ = 0;
};

// One exchange on a slot, from the first byte sent to the last byte of the answer's body read.
// Start sends the request and returns once the head of the final answer has arrived; Read then
// pulls the body through the connection as the caller asks for it, so at most what one turn of the
// socket delivers is buffered. Used by one thread at a time.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, Request req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request. On success the head is in Head(); on failure the slot is released.
  Error Start();
  Response& Head() { return head_; }
  Result<size_t> Read(char* buf, size_t size);
  // Ends the exchange: a finished one has given its connection back already, an unfinished one
  // closes it. Reads fail afterwards. Idempotent.
  void Close();
  // `Get "url"`: the head of every error text of this exchange.
  const std::string& Name() const { return name_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnSend(char* buf, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Error Configure(curl_slist*& headers);
  // One turn of the transfer: runs libcurl and, when that made no progress, waits for the socket,
  // the context or the read idle time. Sets finished_ once libcurl is done.
  Error Pump();
  // Gives the slot back (or closes it) and reports the connection events to the context's trace.
  void Release(const Error& err);
  // Reports the connection to the trace once the request has one.
  void ReportConn();
  Error Failure(CURLcode code) const;
  Error CanceledError(const Error& ctx_err) const;

  std::shared_ptr<Pool> pool_;
  Request req_;
  std::string origin_;
  std::string name_;
  std::unique_ptr<Slot> slot_;
  curl_slist* headers_ = nullptr;
  CancelRegistration wake_;

  Response head_;                                    // the head of the last answer so far
  bool head_done_ = false;                           // the blank line after a final status arrived
  std::optional<SteadyClock::time_point> deadline_;  // the context's
  std::string data_;                                 // body bytes received and not yet read
  size_t pos_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  Error read_error_;  // why reading the request body failed
  Error failed_;      // what ended the exchange, returned by every later read
  bool got_conn_ = false;
  bool closed_ = false;
  SteadyClock::time_point last_read_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

// Makes libcurl trust the authorities of ca_file besides the system's; nothing when it is empty.
Error ConfigureCAFile(CURL* h, const std::string& ca_file);

}  // namespace vexmor::httpclient::internal
