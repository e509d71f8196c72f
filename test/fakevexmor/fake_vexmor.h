#pragma once
// A fake vexmor server for tests: the repository, branch, commit and metadata operations that the
// replication service calls, over HTTP/1.1 on 127.0.0.1, with in-memory state, the status codes and
// JSON forms those operations have, a record of every request, and scripted faults.
//
// Wire behaviour worth knowing when writing tests against it:
// - Everything lives under "/api/v1". Path parameters are decoded twice, as clients encode them
//   twice. Error answers are JSON {"message": text}.
// - With credentials set, a request without the matching "Authorization: Basic ..." gets 401.
// - Listings page in name order ("after" exclusive, "amount" 1..1000, default 100); "next_offset"
//   is the last id of a page that has more, else "".
// - The log of a ref is newest first; with first_parent it follows first parents only, otherwise
//   every ancestor by creation date (newest first, then id). "stop_at" ends the log after that
//   commit (the commit itself is listed).
// - Creating a non-bare repository makes its default branch with one initial commit.
// - A commit keeps the objects its branch held when it was made: a commit id reads them as a ref.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmor::block {
class Adapter;
}  // namespace vexmor::block

namespace vexmor::test::fakevexmor {

// An object of a branch. Its bytes are in the fake's storage adapter at physical_address, or, for
// an object written through the server without one, in content.
struct ObjectData {
  std::string physical_address{};
  std::string checksum{};
  int64_t size = 0;
  std::string content_type{};
  std::map<std::string, std::string> metadata{};
  int64_t mtime = 0;
  std::optional<std::string> content{};
};

struct CommitData {
  std::string id;
  std::vector<std::string> parents;
  std::string committer;
  std::string message;
  int64_t creation_date = 0;
  std::string meta_range_id;
  std::map<std::string, std::string> metadata;
  int64_t generation = 0;
  int64_t version = 1;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  // The raw query (after "?"), or "".
  std::string Query() const;
};

// A scripted fault, consumed by the requests it matches, oldest fault first.
struct Fault {
  std::string method;                  // empty: any method
  std::string path_prefix;             // matched against the escaped target ("/api/v1/repositories/r1"); empty: any
  int times = 1;                       // number of requests it applies to
  std::chrono::milliseconds delay{0};  // waits this long before the rest of the fault (or the real answer)
  bool drop_connection = false;        // then resets the connection without answering
  int status = 0;                      // then answers this status with {"message": message} (0: real answer)
  std::string message = "fault injected";
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers, e.g. Retry-After

  // Builders: Fault::Status(429).WithHeader("Retry-After", "7").On("GET", "/api/v1/repositories/r1").
  static Fault Status(int status, std::string message = "fault injected");
  static Fault Drop();
  static Fault Stall(std::chrono::milliseconds delay);
  Fault On(std::string method, std::string path_prefix) const;
  Fault Times(int n) const;
  Fault WithHeader(std::string name, std::string value) const;
  Fault After(std::chrono::milliseconds delay) const;
};

class FakeVexmor {
 public:
  struct Options {
    // When either is set, every request must carry HTTP basic authentication with them.
    std::string access_key_id{};
    std::string secret_access_key{};
    // Where pre-signed uploads and downloads go: the fake hands out pre-signed URLs of this adapter
    // (objects under each repository's storage namespace) and links what was stored there. Without
    // one, staging answers without pre-signed URLs and objects live in memory only.
    std::shared_ptr<block::Adapter> storage{};
  };

  // Listens on 127.0.0.1 at a free port (or at port, when not 0).
  explicit FakeVexmor(Options options, int port = 0);
  FakeVexmor() : FakeVexmor(Options{}) {}
  ~FakeVexmor();
  FakeVexmor(const FakeVexmor&) = delete;
  FakeVexmor& operator=(const FakeVexmor&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  int Port() const;

  // Seeding and inspection; each takes the state lock, so they may run while requests are served.
  // A non-bare repository gets its default branch with one initial commit, whose id is returned.
  std::string AddRepository(const std::string& name, const std::string& storage_namespace,
                            const std::string& default_branch = "main", bool bare = false, bool read_only = false);
  bool HasRepository(const std::string& name) const;
  std::string StorageNamespace(const std::string& repository) const;
  void SetRepositoryMetadata(const std::string& repository, std::map<std::string, std::string> metadata);
  std::map<std::string, std::string> RepositoryMetadata(const std::string& repository) const;
  void PutCommit(const std::string& repository, CommitData commit);
  std::optional<CommitData> GetCommit(const std::string& repository, const std::string& id) const;
  // Points branch at commit_id, creating the branch when missing.
  void SetBranch(const std::string& repository, const std::string& branch, const std::string& commit_id,
                 bool hidden = false);
  std::optional<std::string> BranchHead(const std::string& repository, const std::string& branch) const;
  std::vector<std::string> Branches(const std::string& repository) const;  // in name order, hidden too
  // A new commit on branch whose only parent is the branch's head; returns its id.
  std::string Commit(const std::string& repository, const std::string& branch, const std::string& message,
                     std::map<std::string, std::string> metadata = {});

  // Objects and metadata objects, seeded and inspected. Objects are kept per branch; a ref that
  // is a branch name reads that branch. Objects written since a branch's last commit are its diff.
  void PutObject(const std::string& repository, const std::string& branch, const std::string& path, ObjectData object);
  std::optional<ObjectData> GetObject(const std::string& repository, const std::string& branch,
                                      const std::string& path) const;
  void PutMetadataObject(const std::string& repository, const std::string& type, const std::string& id,
                         std::string content);
  // Pre-signed multipart uploads created and not yet completed or aborted, and those aborted.
  int OpenUploads() const;
  int AbortedUploads() const;

  // One request served in process, without a connection: recorded and routed as the socket side
  // does it; a scripted fault's status applies, its delay and dropped connection do not.
  struct InProcessAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  InProcessAnswer Serve(RecordedRequest request);

  void AddFault(Fault fault);
  void ClearFaults();
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far: tells a client that reuses connections from one that does not.
  int Connections() const;

  struct State;
  class Server;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexmor::test::fakevexmor
