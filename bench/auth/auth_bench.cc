// The remote auth service's cost. BM_DecodePolicyPage decodes a page of 1,000 policies of three
// statements with conditions each into the auth records, against the JSON library parsing the same
// text. BM_Authorize answers one authorisation of a user holding those 1,000 policies: through the
// remote service over loopback (uncached, and cached), and through the key-value service over the
// in-memory store, the reference of the same run: once over the store as one that other processes
// write (it cannot say when it changed, so every authorisation reads it), once as the service keeps
// what it read while the store is unwritten.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/ratio_reporter.h"
#include "pkg/api/apiruntime/json.h"
#include "pkg/auth/api_service.h"
#include "pkg/auth/api_service_internal.h"
#include "pkg/auth/kv_service.h"
#include "pkg/kv/forwarding_store.h"
#include "pkg/kv/mem/mem.h"
#include "test/fakeauth/fake_auth.h"

namespace vexmor::auth {
namespace {

constexpr int kPolicies = 1000;
const std::string kToken = "bench-token";
const std::string kSecret = "bench-secret";

// The three statements of policy i.
std::vector<model::Statement> Statements(int i) {
  return {{.Effect = "allow",
           .Action = {"fs:Read*", "fs:List*"},
           .Resource = fmt::format("arn:vexmor:fs:::repository/repo-{}*", i),
           .Condition = {{"IpAddress", {{"SourceIp", {"10.0.0.0/8", "192.168.0.0/16"}}}}}},
          {.Effect = "deny",
           .Action = {"fs:DeleteRepository"},
           .Resource = "*",
           .Condition = {{"StringLike", {{"aws:username", {"intern-*"}}}}}},
          {.Effect = "allow",
           .Action = {"fs:CreateRepository"},
           .Resource = fmt::format("arn:vexmor:fs:::repository/new-{}", i),
           .Condition = {{"NotIpAddress", {{"SourceIp", {"203.0.113.0/24"}}}}}}};
}

std::string PolicyPageJSON() {
  apiclient::PolicyList page{
      .Pagination = {.HasMore = false, .MaxPerPage = 1000, .NextOffset = "", .Results = kPolicies},
      .Results = std::vector<apiclient::Policy>{}};
  for (int i = 0; i < kPolicies; ++i) {
    page.Results->push_back(
        PolicyToRemote({.DisplayName = fmt::format("policy-{:04}", i), .Statement = Statements(i)}));
  }
  return api::apiruntime::EncodeBody(page).value();
}

void BM_DecodePolicyPage(benchmark::State& state) {
  const std::string text = PolicyPageJSON();
  for (auto _ : state) {
    auto page = api::apiruntime::DecodeJSON<apiclient::PolicyList>(text);
    if (!page) std::abort();
    benchmark::DoNotOptimize(PoliciesFromRemote(*page));
  }
  state.SetItemsProcessed(state.iterations() * kPolicies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParsePolicyPageReference(benchmark::State& state) {
  const std::string text = PolicyPageJSON();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations() * kPolicies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

struct Services {
  test::fakeauth::FakeAuth remote_peer{kToken};
  std::shared_ptr<APIAuthService> remote;
  std::shared_ptr<APIAuthService> remote_cached;
  std::shared_ptr<KVAuthService> kv;       // reads the store on every authorisation
  std::shared_ptr<KVAuthService> kv_kept;  // the same store, read once while it is unwritten

  Services() {
    const Context ctx;
    auto secrets = std::make_shared<crypt::NaclSecretStore>(kSecret);
    auto store = std::make_shared<kv::mem::Store>();
    kv = NewKVAuthService(std::make_shared<kv::UnsequencedStore>(store), secrets, CacheSettings{},
                          logging::DummyLogger());
    kv_kept = NewKVAuthService(store, secrets, CacheSettings{}, logging::DummyLogger());
    if (!kv->CreateUser(ctx, {.Username = "bench"})) std::abort();
    remote_peer.AddUser("bench");
    for (int i = 0; i < kPolicies; ++i) {
      const model::Policy p{.DisplayName = fmt::format("policy-{:04}", i), .Statement = Statements(i)};
      if (kv->WritePolicy(ctx, p, false) || kv->AttachPolicyToUser(ctx, p.DisplayName, "bench")) std::abort();
      std::vector<test::fakeauth::SeedStatement> seed;
      for (const auto& st : p.Statement) {
        test::fakeauth::SeedStatement s{.effect = st.Effect, .actions = st.Action, .resource = st.Resource};
        for (const auto& [op, fields] : st.Condition) {
          for (const auto& [field, values] : fields) s.conditions.emplace_back(op, field, values);
        }
        seed.push_back(std::move(s));
      }
      remote_peer.AddPolicy(p.DisplayName, seed);
      remote_peer.AttachUserPolicy("bench", p.DisplayName);
    }
    remote = NewAPIAuthService(remote_peer.URL(), kToken, true, false, secrets, CacheSettings{}, logging::DummyLogger())
                 .value();
    remote_cached =
        NewAPIAuthService(remote_peer.URL(), kToken, true, false, secrets,
                          {.Enabled = true, .Size = 100, .TTL = std::chrono::hours(1)}, logging::DummyLogger())
            .value();
  }
};

Services& TheServices() {
  static Services services;
  return services;
}

// 0: remote, uncached; 1: remote, cached; 2: key-value, uncached; 3: key-value, kept while unwritten.
void BM_Authorize(benchmark::State& state) {
  Services& s = TheServices();
  Service* const services[] = {s.remote.get(), s.remote_cached.get(), s.kv.get(), s.kv_kept.get()};
  Service* svc = services[state.range(0)];
  const AuthorizationRequest req{
      .Username = "bench",
      .RequiredPermissions = {.Permission = {.Action = "fs:ReadRepository",
                                             .Resource = "arn:vexmor:fs:::repository/repo-999"}},
      .ClientIP = "10.1.2.3"};
  const Context ctx;
  for (auto _ : state) {
    auto r = svc->Authorize(ctx, req, nullptr);
    if (!r || !r->Allowed) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodePolicyPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePolicyPageReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Authorize)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::auth

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(
      argc, argv,
      {{"decode 1,000 policies / JSON parse", "BM_DecodePolicyPage", "BM_ParsePolicyPageReference"},
       {"authorise: remote, uncached / key-value", "BM_Authorize/0", "BM_Authorize/2"},
       {"authorise: remote, cached / key-value", "BM_Authorize/1", "BM_Authorize/2"},
       {"authorise: key-value, kept while unwritten / read each time", "BM_Authorize/3", "BM_Authorize/2"}},
      "items", {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
