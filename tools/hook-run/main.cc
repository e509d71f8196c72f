// hook-run: runs the hooks of an action file for one event and prints, for each, its output and
// its error, so that a person can try a hook by hand. Not shipped with the service.
//
//   hook-run --action action.yaml --event event.json [--hook ID] [--user NAME]
//            [--env] [--env-prefix PREFIX] [--net-http] [--timeout DURATION] [--repo-dir DIR]
//
// With --repo-dir, hooks reach the product's API in process as they do in the service, answered
// by a fake server over the repositories laid out in DIR (see repo_dir.h); the API requests each
// hook made are printed after its output.
//
// Exit status: 0 when every hook passed, 1 when one failed, 2 when the inputs could not be read.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pkg/actions/hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/model/model.h"
#include "platform/text/text.h"
#include "test/fakevexmor/in_process.h"
#include "tools/hook-run/action_file.h"
#include "tools/hook-run/repo_dir.h"

namespace {

using namespace vexmor;

// Each hook's run ends after this long unless --timeout says otherwise, as a hook's call out to a
// server does (the webhook's default), so an endless script cannot hang the tool.
constexpr char kDefaultTimeout[] = "60s";

// Inputs are files a person wrote; anything larger is not one.
constexpr std::streamsize kMaxInputBytes = 1 << 20;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("cannot open {}", path));
  std::string text(kMaxInputBytes + 1, '\0');
  in.read(text.data(), kMaxInputBytes + 1);
  if (in.gcount() > kMaxInputBytes) return Fail(errors::Errorf("{} is larger than {} bytes", path, kMaxInputBytes));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The fake repository server, when there is one, and the API endpoint it serves in process.
struct Api {
  std::unique_ptr<test::fakevexmor::FakeVexmor> fake;
  std::shared_ptr<const actions::Endpoint> endpoint;
};

// Prints the API requests the hook made, and forgets them for the next hook.
void PrintRequests(const Api& api) {
  if (!api.fake) return;
  fmt::print("-- api\n");
  for (const auto& r : api.fake->Requests()) fmt::print("{} {}\n", r.method, r.target);
  api.fake->ClearRequests();
}

// Runs one hook; returns whether it passed.
bool RunHook(const actions::ActionHook& hook, const actions::Action& action, const actions::Config& config,
             const Api& api, const Context& parent, text::Duration timeout, const graveler::HookRecord& record) {
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  fmt::print("== hook {} ({})\n", hook.id, hook.type);
  auto fail = [](const Error& err) {
    fmt::print("error: {}\n", err.Message());
    return false;
  };
  const auto validator = actions::PropertyValidators().find(hook.type);
  const auto constructor = actions::HookConstructors().find(hook.type);
  if (validator == actions::PropertyValidators().end() || constructor == actions::HookConstructors().end()) {
    return fail(errors::Errorf("unknown hook type \"{}\"", hook.type));
  }
  if (Error err = validator->second(hook.properties)) return fail(err);
  auto built = constructor->second(hook, action, config, api.endpoint, "", nullptr);
  if (!built) return fail(built.error());
  std::string out;
  Error err = (*built)->Run(ctx, record, out);
  cancel();
  fmt::print("-- output\n{}", out);
  if (!out.empty() && out.back() != '\n') fmt::print("\n");
  PrintRequests(api);
  if (err) return fail(err);
  fmt::print("passed\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the hooks of an action file for one event and prints their output and errors."};
  std::string action_path, event_path, hook_id, user_name = "hook-run";
  actions::Config config;
  app.add_option("--action", action_path, "action file (YAML)")->required();
  app.add_option("--event", event_path, "event (JSON)")->required();
  app.add_option("--hook", hook_id, "run only the hook with this id");
  app.add_option("--user", user_name, "the acting user's name, as Lua hooks see it");
  app.add_flag("--env", config.env.enabled, "let hooks read environment variables through templates");
  app.add_option("--env-prefix", config.env.prefix, "the prefix such variables must carry");
  app.add_flag("--net-http", config.lua.net_http_enabled, "open the Lua HTTP module");
  std::string timeout_text = kDefaultTimeout;
  app.add_option("--timeout", timeout_text, "how long each hook may run (a duration such as 90s or 2m)")
      ->capture_default_str();
  std::string repo_dir;
  app.add_option("--repo-dir", repo_dir,
                 "serve the API in process from a fake server over DIR/<repository>/<branch>/<object path>");
  CLI11_PARSE(app, argc, argv);
  auto timeout = text::ParseDuration(timeout_text);
  if (!timeout || *timeout <= text::Duration::zero()) {
    fmt::print(stderr, "hook-run: --timeout must be a positive duration, not \"{}\"\n", timeout_text);
    return 2;
  }

  auto action_text = ReadFile(action_path);
  auto event_text = ReadFile(event_path);
  for (const auto* r : {&action_text, &event_text}) {
    if (!*r) {
      fmt::print(stderr, "hook-run: {}\n", r->error().Message());
      return 2;
    }
  }
  auto action = hookrun::ReadAction(*action_text);
  if (!action) {
    fmt::print(stderr, "hook-run: {}\n", action.error().Message());
    return 2;
  }
  auto event = hookrun::ReadEvent(*event_text);
  if (!event) {
    fmt::print(stderr, "hook-run: {}\n", event.error().Message());
    return 2;
  }
  Api api;
  if (!repo_dir.empty()) {
    api.fake = std::make_unique<test::fakevexmor::FakeVexmor>();
    if (Error err = hookrun::LoadRepoDir(repo_dir, *api.fake)) {
      fmt::print(stderr, "hook-run: {}\n", err.Message());
      return 2;
    }
    api.endpoint = std::make_shared<const actions::Endpoint>(test::fakevexmor::InProcessHandler(*api.fake));
  }
  auto user = std::make_shared<auth::model::User>();
  user->Username = user_name;
  const Context ctx = auth::WithUser(context::Background(), user);
  bool passed = true;
  bool found = false;
  for (const auto& hook : action->hooks) {
    if (!hook_id.empty() && hook.id != hook_id) continue;
    found = true;
    passed = RunHook(hook, *action, config, api, ctx, *timeout, (*event)->record) && passed;
  }
  if (!found) {
    fmt::print(stderr, "hook-run: no hook {}in the action\n", hook_id.empty() ? "" : "\"" + hook_id + "\" ");
    return 2;
  }
  return passed ? 0 : 1;
}
