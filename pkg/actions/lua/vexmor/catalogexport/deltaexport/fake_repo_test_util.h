/*
 * Stands in for both ends of an export: FakeRepo answers the reads and RecordingWriter keeps the
 * writes. A request from the client goes through Handler to Serve, which records the target,
 * decodes the query and picks the answer by the end of the URL path and the "path" parameter.
 * Repository and ref are not compared with anything. The handler points at the FakeRepo itself, so
 * the repo must outlive its clients and stay where it is, and later changes to its maps show in
 * the next answer.
 */
#pragma once
// For tests: an in-memory repository behind a handler that answers the exporter's in-process
// requests (object stat, object content, listing) at any repository and ref, and records each
// request. Objects are keyed by their path without a leading "/".

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/writer.h"
#include "pkg/api/apiruntime/url.h"
#include "pkg/httputil/request.h"
#include "platform/context/context.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::test_util {

struct FakeRepo {
  struct Object {
    std::string content;
    std::string physical_address;  // empty: the stat answer has none
  };
  std::map<std::string, Object> objects;
  // Paths whose stat or get answers this status instead.
  std::map<std::string, int> status_overrides;
  std::vector<std::string> targets;  // every request target, in order

  void Put(const std::string& path, std::string content) {
    objects[path] = {std::move(content), "s3://bucket/data/" + path};
  }

  httputil::Handler Handler() {
    return [this](httputil::ResponseWriter& w, const httputil::Request& r) { Serve(w, r); };
  }

  vexmorClient Client(Context ctx = context::Background()) { return vexmorClient(std::move(ctx), nullptr, Handler()); }

 private:
  // Splits "prefix=t&amount=2" into {prefix: "t", amount: "2"}. A pair without "=" gets an empty
  // value, and the last of several equal keys wins.
  static std::map<std::string, std::string> Params(std::string_view query) {
    std::map<std::string, std::string> params;
    while (!query.empty()) {
      const size_t amp = query.find('&');
      // Without a further "&", amp is npos and substr takes the whole rest.
      const std::string_view pair = query.substr(0, amp);
      const size_t eq = pair.find('=');
      params[*api::apiruntime::Unescape(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : *api::apiruntime::Unescape(pair.substr(eq + 1), true);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return params;
  }

  void Serve(httputil::ResponseWriter& w, const httputil::Request& r) {
    targets.push_back(r.target);
    const std::string_view path = r.Path();
    const size_t q = r.target.find('?');
    auto params = Params(q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1));
    // Empty when the request has no "path". The reference stays valid while Listing adds keys,
    // since std::map does not move its elements.
    const std::string& object = params["path"];
    auto override_it = status_overrides.find(object);
    // Listings ignore overrides, so a path overridden with 404 is still listed but cannot be
    // fetched, as if it had been removed in between.
    if (override_it != status_overrides.end() && !path.ends_with("/objects/ls")) {
      w.WriteHeader(override_it->second);
      (void)w.Write(R"({"message":"overridden"})");
      return;
    }
    auto it = objects.find(object);
    if (path.ends_with("/objects/ls")) {
      Listing(w, params);
    } else if (it == objects.end()) {
      // Checked before stat and content are told apart, so both answer 404 for an unknown path.
      w.WriteHeader(404);
      (void)w.Write(R"({"message":"not found"})");
    } else if (path.ends_with("/objects/stat")) {
      (void)w.Write(it->second.physical_address.empty() ? std::string(R"({"path":"x"})")
                                                        : fmt::format(R"({{"physical_address":"{}","path":"{}"}})",
                                                                      it->second.physical_address, object));
    } else {
      (void)w.Write(it->second.content);
    }
  }

  // Pages of at most "amount" paths after "after" under "prefix".
  void Listing(httputil::ResponseWriter& w, std::map<std::string, std::string>& params) {
    // std::stoul throws on an empty string, so a listing request must carry "amount".
    const size_t amount = std::stoul(params["amount"]);
    std::string results, last;
    size_t n = 0;
    bool more = false;
    // upper_bound excludes "after" itself, so passing the last path of one page continues with the
    // next object and repeats nothing.
    for (auto it = objects.upper_bound(params["after"]); it != objects.end(); ++it) {
      // Skips instead of stopping, because paths that sort before the prefix may come first.
      if (!it->first.starts_with(params["prefix"])) continue;
      // Reached only when one more match exists, so a full page that is also the last reports no
      // more: two matches with an amount of 2 give has_more false.
      if (n == amount) {
        more = true;
        break;
      }
      results += fmt::format(R"({}{{"path":"{}","physical_address":"{}"}})", n == 0 ? "" : ",", it->first,
                             it->second.physical_address);
      // Becomes next_offset, which stays empty when nothing matched.
      last = it->first;
      ++n;
    }
    (void)w.Write(fmt::format(R"({{"results":[{}],"pagination":{{"has_more":{},"next_offset":"{}"}}}})", results,
                              more ? "true" : "false", last));
  }
};

// Every file an export hands over, in order.
struct RecordingWriter final : ExportWriter {
  std::vector<std::pair<std::string, std::string>> files;
  // Copies both views, so the caller may reuse its buffers, and always succeeds.
  Error WriteFile(std::string_view path, std::string_view data) override {
    files.emplace_back(path, data);
    return {};
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& [path, data] : files) out.push_back(path);
    return out;
  }
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::test_util
