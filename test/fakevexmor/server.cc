// The socket side of the fake server: a thread per connection, HTTP/1.1 with keep-alive, requests
// recorded as they arrive, scripted faults applied before the routes answer.

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/gojson/gojson.h"
#include "test/fakevexmor/state.h"

namespace vexmor::test::fakevexmor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// 256 shifted left by 20 is 268,435,456 bytes. A request with a larger body makes the read in
// Server::Serve fail, which ends the connection without an answer.
constexpr uint64_t kMaxBodyBytes = uint64_t{256} << 20;

// Names match without regard to case and the first match wins. An absent header and one with an
// empty value both give an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  auto same = [&](const std::string& h) {
    // The form with both end iterators also compares lengths, so "Host" does not match "Hostname".
    return std::equal(h.begin(), h.end(), name.begin(), name.end(), [](char a, char b) {
      // tolower is undefined for negative values, which a plain char above 127 can be, hence the
      // casts.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  for (const auto& [k, v] : headers) {
    if (same(k)) return v;
  }
  return {};
}

Fault Fault::Status(int status, std::string message) {
  Fault f;
  f.status = status;
  f.message = std::move(message);
  return f;
}
// Only the socket path acts on drop_connection; the in-process FakeVexmor::Serve does not look at
// it.
Fault Fault::Drop() {
  Fault f;
  f.drop_connection = true;
  return f;
}
// Sets the delay and no status. When the status is 0, Server::Serve goes on to the routes once the
// wait is over, so the client gets the ordinary answer late.
Fault Fault::Stall(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}
// Like the other const modifiers, this works on a copy, so calls chain and the original stays
// usable: Fault::Status(503, "busy").On("GET", "/api").Times(2).
Fault Fault::On(std::string method_, std::string path_prefix_) const {
  Fault f = *this;
  f.method = std::move(method_);
  f.path_prefix = std::move(path_prefix_);
  return f;
}
Fault Fault::Times(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}
// Appends, so a repeated name is kept twice in the fault. Over the socket the last value wins,
// because Server::Serve writes headers with set. They are sent only when the fault has a nonzero
// status.
Fault Fault::WithHeader(std::string name, std::string value) const {
  Fault f = *this;
  f.headers.emplace_back(std::move(name), std::move(value));
  return f;
}
// Combined with Drop, the wait comes first and the reset after it.
Fault Fault::After(std::chrono::milliseconds delay_) const {
  Fault f = *this;
  f.delay = delay_;
  return f;
}

// Splits at the first question mark and decodes nothing: "/a?x=1?y" gives "x=1?y". Both "/a" and
// "/a?" give an empty string.
std::string RecordedRequest::Query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// One thread accepts connections and each connection gets its own thread running Serve, with
// blocking calls throughout. mu_ guards the connection list, its counter and stopping_, while the
// requests and faults live in State under that object's own mutex.
class FakeVexmor::Server {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once. Port
  // 0 lets the system choose a free port, which is why port_ is read back from the socket.
  Server(State& state, int port) : state_(state), acceptor_(io_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, since Accept uses the listening acceptor and the other members straight away.
    accept_thread_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }

  ~Server() {
    // Must precede the shutdown: Accept retries after an error unless it sees the stop request.
    accept_thread_.request_stop();
    // Closing alone does not wake a thread blocked in accept; a shutdown does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      // Set under the lock that Accept takes before adding a connection. A socket accepted during
      // teardown is therefore either in conns_ and shut down here, or discarded by Accept.
      stopping_ = true;
      for (auto& conn : conns_) {
        conn.thread.request_stop();
        ::shutdown(conn.socket.native_handle(), SHUT_RDWR);
      }
    }
    wake_.notify_all();
    // Once this thread is gone nothing can be added to conns_, so the swap below takes every
    // connection.
    accept_thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      // The threads are joined outside the lock because Delay needs mu_ again to wake up; joining
      // while holding it would deadlock. Swapping a list keeps its elements in place, so the
      // references held by the threads stay valid.
      conns.swap(conns_);
    }
    for (auto& conn : conns) {
      if (conn.thread.joinable()) conn.thread.join();
    }
  }

  int Port() const { return port_; }
  // Counts accepted connections, including closed ones. Several requests over one keep-alive
  // connection count once.
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // The thread is declared after the socket it uses, so it is destroyed, and thereby joined,
  // first.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::jthread thread;
  };

  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        if (stop.stop_requested()) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ++connections_;
      // The thread keeps a reference to this element, which a std::list leaves valid as more are
      // added. Finished connections stay in the list until the server is destroyed.
      Conn& conn = conns_.emplace_back(std::move(socket));
      conn.thread = std::jthread([this, &conn](std::stop_token s) { Serve(conn.socket, s); });
    }
  }

  // Sleeps for d unless the server stops first; returns false when it stops.
  bool Delay(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, and its result is the predicate's value: a plain timeout gives false,
    // so Delay returns true. The destructor sets stopping_ before it stops the connection threads,
    // so an interrupted wait returns false.
    return !wake_.wait_for(lock, stop, d, [&] { return stopping_; });
  }

  void Serve(tcp::socket& socket, std::stop_token stop) {
    // Lives across requests, because a read may take in bytes of the next request that the next
    // parser needs.
    beast::flat_buffer buffer;
    while (!stop.stop_requested()) {
      // Objects written through the server arrive whole in one body.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      Fault fault;
      bool faulted = false;
      {
        // Recording comes before any delay, so a test can see a stalled request while it waits.
        // The lock is released before the delay, so other connections can go on.
        std::lock_guard lock(state_.mu);
        state_.requests.push_back(rec);
        faulted = state_.TakeFault(rec, fault);
      }
      if (faulted && fault.delay.count() > 0 && !Delay(fault.delay, stop)) break;
      if (faulted && fault.drop_connection) {
        // Linger 0 makes the close a reset, as a peer that crashed would.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
      }
      Answer answer;
      // A scripted status replaces the routes entirely, so the request is recorded but never
      // handled.
      if (faulted && fault.status != 0) {
        answer.status = fault.status;
        answer.body = "{\"message\":" + gojson::Quote(fault.message) + "}";
        answer.headers = fault.headers;
      } else {
        answer = state_.Handle(rec);
      }
      http::response<http::string_body> rsp{static_cast<http::status>(answer.status), req.version()};
      if (!answer.content_type.empty()) rsp.set(http::field::content_type, answer.content_type);
      for (const auto& [k, v] : answer.headers) rsp.set(k, v);
      rsp.body() = std::move(answer.body);
      rsp.keep_alive(req.keep_alive());
      // Needs the final body, as it sets the content length by which a keep-alive client finds the
      // end of the answer.
      rsp.prepare_payload();
      http::write(socket, rsp, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    // Tells the client that no more data follows. The descriptor itself stays open in conns_ until
    // the server is destroyed.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  State& state_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  // The _any variant is needed for waiting with a stop token.
  std::condition_variable_any wake_;
  bool stopping_ = false;
  int connections_ = 0;
  std::list<Conn> conns_;
  std::jthread accept_thread_;
};

FakeVexmor::FakeVexmor(Options options, int port)
    : state_(std::make_unique<State>(std::move(options))), server_(std::make_unique<Server>(*state_, port)) {}

// The server's threads use *state_ by reference, so they must be joined before the state is freed.
FakeVexmor::~FakeVexmor() { server_.reset(); }

std::string FakeVexmor::URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
int FakeVexmor::Port() const { return server_->Port(); }

std::string FakeVexmor::AddRepository(const std::string& name, const std::string& storage_namespace,
                                      const std::string& default_branch, bool bare, bool read_only) {
  std::lock_guard lock(state_->mu);
  return state_->AddRepositoryLocked(name, storage_namespace, default_branch, bare, read_only);
}

bool FakeVexmor::HasRepository(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->repos.contains(name);
}

std::string FakeVexmor::StorageNamespace(const std::string& repository) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->repos.find(repository);
  return it == state_->repos.end() ? std::string() : it->second.storage_namespace;
}

// An unknown repository is created as a default entry by the lookup, after which HasRepository
// reports it. PutCommit, SetBranch, Commit, PutObject and PutMetadataObject do the same.
void FakeVexmor::SetRepositoryMetadata(const std::string& repository, std::map<std::string, std::string> metadata) {
  std::lock_guard lock(state_->mu);
  state_->repos[repository].metadata = std::move(metadata);
}

std::map<std::string, std::string> FakeVexmor::RepositoryMetadata(const std::string& repository) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->repos.find(repository);
  return it == state_->repos.end() ? std::map<std::string, std::string>() : it->second.metadata;
}

void FakeVexmor::PutCommit(const std::string& repository, CommitData commit) {
  std::lock_guard lock(state_->mu);
  std::string id = commit.id;
  state_->repos[repository].commits[id] = std::move(commit);
}

std::optional<CommitData> FakeVexmor::GetCommit(const std::string& repository, const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto repo = state_->repos.find(repository);
  if (repo == state_->repos.end()) return std::nullopt;
  auto it = repo->second.commits.find(id);
  if (it == repo->second.commits.end()) return std::nullopt;
  return it->second;
}

// Overwrites an existing branch. The commit id is not checked against the stored commits, and the
// branch's objects are left alone.
void FakeVexmor::SetBranch(const std::string& repository, const std::string& branch, const std::string& commit_id,
                           bool hidden) {
  std::lock_guard lock(state_->mu);
  state_->repos[repository].branches[branch] = Branch{commit_id, hidden};
}

std::optional<std::string> FakeVexmor::BranchHead(const std::string& repository, const std::string& branch) const {
  std::lock_guard lock(state_->mu);
  auto repo = state_->repos.find(repository);
  if (repo == state_->repos.end()) return std::nullopt;
  auto it = repo->second.branches.find(branch);
  if (it == repo->second.branches.end()) return std::nullopt;
  return it->second.commit_id;
}

// Hidden branches are listed too; an unknown repository gives an empty list.
std::vector<std::string> FakeVexmor::Branches(const std::string& repository) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  auto repo = state_->repos.find(repository);
  if (repo == state_->repos.end()) return out;
  for (const auto& [name, branch] : repo->second.branches) out.push_back(name);
  return out;
}

// Creates the branch if it is missing, in which case the commit has no parents and generation 1.
// With a parent of generation 3 and date 100 in a repository dated 50, the new commit gets
// generation 4 and date 101.
std::string FakeVexmor::Commit(const std::string& repository, const std::string& branch, const std::string& message,
                               std::map<std::string, std::string> metadata) {
  std::lock_guard lock(state_->mu);
  Repo& repo = state_->repos[repository];
  CommitData c;
  c.id = state_->NewCommitId();
  c.committer = "tester";
  c.message = message;
  c.metadata = std::move(metadata);
  c.meta_range_id = "mr-" + c.id.substr(0, 16);
  int64_t parent_generation = 0;
  int64_t parent_date = 0;
  if (auto b = repo.branches.find(branch); b != repo.branches.end()) {
    c.parents.push_back(b->second.commit_id);
    // A head set through SetBranch may have no stored commit. It still becomes the parent, but
    // generation and date then count from 0.
    if (auto p = repo.commits.find(b->second.commit_id); p != repo.commits.end()) {
      parent_generation = p->second.generation;
      parent_date = p->second.creation_date;
    }
  }
  c.generation = parent_generation + 1;
  // Strictly after the parent, so that logs order the same however fast a test commits.
  c.creation_date = std::max(parent_date + 1, repo.creation_date);
  repo.branches[branch].commit_id = c.id;
  // Objects are keyed by branch name or commit id alike. This copy freezes the branch's content
  // under the new id, so later writes to the branch do not alter the commit.
  repo.objects[c.id] = repo.objects[branch];
  const std::string id = c.id;
  repo.commits[id] = std::move(c);
  return id;
}

// Records the request and takes a fault as the socket path does, but without a connection. Delay
// and drop_connection have no effect here: a fault with status 0 is taken and the routes still
// answer.
FakeVexmor::InProcessAnswer FakeVexmor::Serve(RecordedRequest request) {
  Fault fault;
  bool faulted = false;
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(request);
    faulted = state_->TakeFault(request, fault);
  }
  if (faulted && fault.status != 0) {
    return {fault.status, "application/json", "{\"message\":" + gojson::Quote(fault.message) + "}", fault.headers};
  }
  Answer answer = state_->Handle(request);
  return {answer.status, std::move(answer.content_type), std::move(answer.body), std::move(answer.headers)};
}

void FakeVexmor::AddFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void FakeVexmor::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Returns a copy, so the caller can walk it while the server goes on recording.
std::vector<RecordedRequest> FakeVexmor::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void FakeVexmor::PutObject(const std::string& repository, const std::string& branch, const std::string& path,
                           ObjectData object) {
  std::lock_guard lock(state_->mu);
  state_->repos[repository].objects[branch][path] = std::move(object);
}

// A commit id passed as the branch reads the snapshot that Commit stored under it.
std::optional<ObjectData> FakeVexmor::GetObject(const std::string& repository, const std::string& branch,
                                                const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto repo = state_->repos.find(repository);
  if (repo == state_->repos.end()) return std::nullopt;
  auto objects = repo->second.objects.find(branch);
  if (objects == repo->second.objects.end()) return std::nullopt;
  auto it = objects->second.find(path);
  if (it == objects->second.end()) return std::nullopt;
  return it->second;
}

void FakeVexmor::PutMetadataObject(const std::string& repository, const std::string& type, const std::string& id,
                                   std::string content) {
  std::lock_guard lock(state_->mu);
  state_->repos[repository].metadata_objects[type + "/" + id] = std::move(content);
}

int FakeVexmor::OpenUploads() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->uploads.size());
}

int FakeVexmor::AbortedUploads() const {
  std::lock_guard lock(state_->mu);
  return state_->aborted_uploads;
}

int FakeVexmor::Connections() const { return server_->Connections(); }

// Pending faults and the connection count are kept.
void FakeVexmor::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace vexmor::test::fakevexmor
