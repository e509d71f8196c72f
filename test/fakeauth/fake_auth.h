#pragma once
// A loopback auth service for tests: the external auth service's REST API over an in-memory state
// of users (each with a numeric id), groups, policies, access keys, memberships and attachments,
// with paging by name as the real service pages. Every request must carry the expected bearer
// token. Faults (a status for every answer, a stall before answering) let tests see how callers
// cope with a failing or hanging service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmor::test::fakeauth {

struct SeedStatement {
  std::string effect = "allow";
  std::vector<std::string> actions{};
  std::string resource = "*";
  // operator -> attribute -> values; empty for none
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> conditions{};
};

class FakeAuth {
 public:
  // Listens on 127.0.0.1 at a free port; requests must carry "Authorization: Bearer <token>".
  explicit FakeAuth(std::string token);
  ~FakeAuth();
  FakeAuth(const FakeAuth&) = delete;
  FakeAuth& operator=(const FakeAuth&) = delete;

  // "http://127.0.0.1:<port>/api/v1", the endpoint to configure.
  std::string URL() const;

  // Seeding, as an administrator of the real service would. user_name_in_credentials false makes
  // the credential lookup answer without "user_name", so that callers look the owner up by id.
  void AddUser(const std::string& username, const std::string& email = "");
  void AddPolicy(const std::string& name, const std::vector<SeedStatement>& statements);
  void AttachUserPolicy(const std::string& username, const std::string& policy);
  void AddGroup(const std::string& group);
  void AddMember(const std::string& group, const std::string& username);
  void AttachGroupPolicy(const std::string& group, const std::string& policy);
  void AddCredentials(const std::string& username, const std::string& access_key_id, const std::string& secret,
                      bool user_name_in_credentials = true);

  // Every later answer is this status with a JSON error body; nullopt answers normally again.
  void FailWith(std::optional<int> status);
  // Every later request waits this long before it is answered (or until the server stops).
  void Stall(std::chrono::milliseconds delay);

  // Requests served so far, and the request target ("GET /api/v1/auth/users/u") of each.
  size_t RequestCount() const;
  std::vector<std::string> Targets() const;
  // The X-Request-ID header of the last request; "" without one.
  std::string LastRequestID() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmor::test::fakeauth
