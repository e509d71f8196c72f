/*
 * Answers the HTTP requests of an in-memory server for repositories, branches and commits.
 * State::Handle checks the Basic credentials, splits the target into path segments and query
 * parameters, takes the state's mutex and lets a one-request Router choose the handler by segment
 * count, segment text and method. Handlers read JSON bodies through the small Get helpers, look
 * commits up with Resolve and change the maps in State directly, so they rely on that lock being
 * held. Paths the Router does not know itself go to RouteObjects, and a 404 follows if that
 * declines too.
 */
#include "test/fakevexmor/state.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <queue>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gojson/document.h"
#include "test/fakevexmor/routes.h"

namespace vexmor::test::fakevexmor {

namespace routes {

using nlohmann::json;

// Used when the amount is missing, empty, zero or negative; larger requests are cut to the maximum
// below instead of being refused.
constexpr int64_t kDefaultAmount = 100;
constexpr int64_t kMaxAmount = 1000;

Answer Message(int status, std::string_view message) {
  return Answer{status, "application/json", json{{"message", message}}.dump(), {}};
}
Answer JSON(int status, const json& j) { return Answer{status, "application/json", j.dump(), {}}; }
Answer NoContent() { return Answer{204, "", "", {}}; }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes in one pass, giving nullopt for a cut-off or non-hex escape. Output is
// not scanned again, so "%2541" becomes "%41" and not "A". A plus turns into a space only on
// request, since it is an ordinary character in a path.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside the text: in "%41" the last index read is 2 and the size
      // is 3, which passes, while "%4" has size 2 and fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the raw target before decoding anything, so an escaped slash, question mark or ampersand
// stays inside its segment or value. The segment list is never empty on success: "/api/v1/" alone
// yields one empty segment, and a trailing slash adds an empty last one.
std::optional<Target> ParseTarget(std::string_view target) {
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  constexpr std::string_view kBase = "/api/v1/";
  if (!path.starts_with(kBase)) return std::nullopt;
  path.remove_prefix(kBase.size());
  Target out;
  while (true) {
    const size_t slash = path.find('/');
    auto once = Unescape(path.substr(0, slash), false);
    if (!once) return std::nullopt;
    // Path segments are decoded twice, query parts once. A segment sent as "a%252Fb" becomes
    // "a%2Fb" and then "a/b", and one sent as "a%2Fb" ends the same, because the second pass finds
    // nothing to decode. A bad escape in either pass rejects the whole target.
    auto twice = Unescape(*once, false);
    if (!twice) return std::nullopt;
    out.segments.push_back(*twice);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const size_t eq = pair.find('=');
      auto name = Unescape(pair.substr(0, eq), true);
      // A pair without an equals sign counts as a parameter with an empty value. The explicit
      // check is needed because npos + 1 wraps to 0, which would make the name its own value.
      auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!name || !value) return std::nullopt;
      // Repeated names keep their values in the order sent; pairs with an empty name, such as
      // those from "&&", are dropped.
      if (!name->empty()) out.query[*name].push_back(*value);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return out;
}

// Tells an absent parameter (nullopt) from a present one, so callers pick their own default with
// value_or. Present values other than "true" and "1" count as false, including the empty text.
std::optional<bool> BoolParam(const Target& t, const std::string& name) {
  const std::string* v = t.Param(name);
  if (v == nullptr) return std::nullopt;
  return *v == "true" || *v == "1";
}

// Amount as the real server bounds it; nullopt when it is not a number.
std::optional<int64_t> AmountParam(const Target& t) {
  const std::string* v = t.Param("amount");
  if (v == nullptr || v->empty()) return kDefaultAmount;
  int64_t n = 0;
  try {
    size_t used = 0;
    n = std::stoll(*v, &used);
    // stoll stops at the first character it cannot use, so "12x" would pass as 12 without this
    // check. Text with no number, or one beyond the range of long long, throws and is caught
    // below.
    if (used != v->size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // So "-5" and "0" give 100, "250" stays 250 and "5000" gives 1000. Callers can therefore count
  // on a page size from 1 to 1000.
  if (n <= 0) return kDefaultAmount;
  return std::min(n, kMaxAmount);
}

// The offset is blanked on the last page, so callers may pass the last id they listed without
// checking has_more themselves.
json PaginationJSON(bool has_more, int64_t max_per_page, const std::string& next_offset, size_t results) {
  return json{{"has_more", has_more},
              {"max_per_page", max_per_page},
              {"next_offset", has_more ? next_offset : std::string()},
              {"results", results}};
}

json CommitJSON(const CommitData& c) {
  return json{{"id", c.id},
              {"parents", c.parents},
              {"committer", c.committer},
              {"message", c.message},
              {"creation_date", c.creation_date},
              {"meta_range_id", c.meta_range_id},
              {"metadata", c.metadata},
              {"generation", c.generation},
              {"version", c.version}};
}

json RepoJSON(const std::string& name, const Repo& r) {
  return json{{"id", name},
              {"creation_date", r.creation_date},
              {"default_branch", r.default_branch},
              {"storage_namespace", r.storage_namespace},
              {"read_only", r.read_only}};
}

// The body as a JSON object; an error answer when it is not one.
std::optional<json> ParseObject(const std::string& body, Answer& error) {
  // The false argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line tests, and reaches the client as a 400.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = Message(400, "invalid JSON body");
    return std::nullopt;
  }
  return j;
}

// Returns whether the field is acceptable, not whether it was there. An optional field that is
// missing leaves out unchanged, so callers set their default beforehand. An empty text passes even
// when required, which is why callers test for empty names separately.
bool GetText(const json& j, const char* key, std::string& out, bool required) {
  const json* v = gojson::Present(j, key);
  if (v == nullptr) return !required;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A missing field is accepted and leaves out at its earlier value. Numbers written with a
// fraction, such as 1.0, are floats to the JSON library and are refused.
bool GetInt(const json& j, const char* key, int64_t& out) {
  const json* v = gojson::Present(j, key);
  if (v == nullptr) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Adds to out without clearing it, and may have stored some entries by the time it meets a value
// that is not text. Callers should pass a scratch map and drop it on failure.
bool GetStringMap(const json& j, const char* key, std::map<std::string, std::string>& out) {
  const json* m = gojson::Present(j, key);
  if (m == nullptr) return true;
  if (!m->is_object()) return false;
  for (const auto& [k, v] : m->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

// A branch name or a commit id to the commit it names.
const CommitData* Resolve(const Repo& repo, const std::string& ref) {
  // Branch names win over commit ids. A branch whose commit is not stored gives nullptr, with no
  // second try as an id. The returned pointer refers into repo.commits: adding other commits
  // leaves it valid, while removing that commit or the repository does not.
  if (auto b = repo.branches.find(ref); b != repo.branches.end()) {
    auto c = repo.commits.find(b->second.commit_id);
    return c == repo.commits.end() ? nullptr : &c->second;
  }
  auto c = repo.commits.find(ref);
  return c == repo.commits.end() ? nullptr : &c->second;
}

std::vector<const CommitData*> Log(const Repo& repo, const CommitData& head, bool first_parent) {
  std::vector<const CommitData*> out;
  if (first_parent) {
    // Follows the first entry of parents from commit to commit, and ends at a commit without
    // parents or at a parent that is not stored.
    for (const CommitData* c = &head; c != nullptr;) {
      out.push_back(c);
      if (c->parents.empty()) break;
      auto it = repo.commits.find(c->parents.front());
      c = it == repo.commits.end() ? nullptr : &it->second;
    }
    return out;
  }
  auto newer = [](const CommitData* a, const CommitData* b) {
    // The queue hands out its greatest element, so ordering by older date first puts the newest
    // commit on top. Dates are in seconds and often equal; then the smaller id comes out first,
    // which keeps paging stable between requests.
    return a->creation_date != b->creation_date ? a->creation_date < b->creation_date : a->id > b->id;
  };
  std::priority_queue<const CommitData*, std::vector<const CommitData*>, decltype(newer)> queue(newer);
  std::set<std::string> seen{head.id};
  queue.push(&head);
  while (!queue.empty()) {
    const CommitData* c = queue.top();
    queue.pop();
    out.push_back(c);
    for (const auto& p : c->parents) {
      auto it = repo.commits.find(p);
      // An id is marked as seen when queued, not when listed, so an ancestor shared by two sides
      // of a merge enters once. Parents that are not stored are skipped, as commit records may
      // name unknown ones.
      if (it != repo.commits.end() && seen.insert(p).second) queue.push(&it->second);
    }
  }
  return out;
}

}  // namespace routes

namespace {

using namespace routes;

// Lives for a single request, while Handle holds the state's mutex. Its methods must not call
// anything that locks that mutex again, as std::mutex is not recursive. A branch below that
// matches the path but not the method falls through to the final 405.
class Router {
 public:
  Router(FakeVexmor::State& s, const RecordedRequest& req, Target t) : s_(s), req_(req), t_(std::move(t)) {}

  Answer Route() {
    const auto& seg = t_.segments;
    const std::string& m = req_.method;
    if (seg.size() == 1 && seg[0] == "config") return m == "GET" ? Config() : NotAllowed();
    if (seg.empty() || seg[0] != "repositories") return Message(404, "not found");
    if (seg.size() == 1) return m == "POST" ? CreateRepository() : NotAllowed();
    Repo* repo = nullptr;
    if (!(seg.size() == 1)) {
      auto it = s_.repos.find(seg[1]);
      if (it != s_.repos.end()) repo = &it->second;
    }
    if (seg.size() == 2) {
      if (m != "GET" && m != "DELETE") return NotAllowed();
      if (repo == nullptr) return Message(404, "repository not found");
      if (m == "GET") return JSON(200, RepoJSON(seg[1], *repo));
      // The repo pointer dangles from here on, so nothing after this may use it.
      s_.repos.erase(seg[1]);
      return NoContent();
    }
    if (repo == nullptr) return Message(404, "repository not found");
    const std::string& what = seg[2];
    if (what == "metadata" && seg.size() == 3) {
      if (m == "GET") return JSON(200, repo->metadata);
      if (m == "POST") return SetMetadata(*repo);
    } else if (what == "branches" && seg.size() == 3) {
      if (m == "GET") return ListBranches(*repo);
      if (m == "POST") return CreateBranch(*repo);
    } else if (what == "branches" && seg.size() == 4) {
      if (m == "GET") return GetBranch(*repo, seg[3]);
      if (m == "DELETE") return DeleteBranch(*repo, seg[3]);
    } else if (what == "branches" && seg.size() == 5 && seg[4] == "hard_reset") {
      if (m == "PUT") return HardReset(*repo, seg[3]);
    } else if (what == "commits" && seg.size() == 3) {
      if (m == "POST") return CreateCommitRecord(*repo);
    } else if (what == "commits" && seg.size() == 4) {
      if (m == "GET") return GetCommit(*repo, seg[3]);
    } else if (what == "refs" && seg.size() == 5 && seg[4] == "commits") {
      if (m == "GET") return LogCommits(*repo, seg[3]);
    } else if (auto answer = RouteObjects(s_, req_, t_, *repo)) {
      return std::move(*answer);
    } else {
      return Message(404, "not found");
    }
    return NotAllowed();
  }

 private:
  static Answer NotAllowed() { return Message(405, "method not allowed"); }

  static Answer Config() {
    return JSON(200, json{{"storage_config",
                           {{"blockstore_namespace_ValidityRegex", "^s3://"},
                            {"blockstore_namespace_example", "s3://bucket/prefix"},
                            {"blockstore_type", "s3"},
                            {"import_support", false},
                            {"import_validity_regex", "^s3://"},
                            {"pre_sign_support", true},
                            {"pre_sign_support_ui", false},
                            {"pre_sign_multipart_upload", true}}},
                          {"version_config", {{"version", "1.0.0"}}}});
  }

  Answer CreateRepository() {
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    std::string name, ns, default_branch;
    bool read_only = false;
    if (!GetText(*body, "name", name, true) || !GetText(*body, "storage_namespace", ns, true) ||
        !GetText(*body, "default_branch", default_branch, false) || name.empty() || ns.empty()) {
      return Message(400, "name and storage_namespace are required");
    }
    // Unlike the text fields, a read_only of the wrong type is ignored and leaves the repository
    // writable.
    if (auto it = body->find("read_only"); it != body->end() && it->is_boolean()) read_only = it->get<bool>();
    // This has to come before the call below, which replaces a repository of the same name with a
    // fresh one.
    if (s_.repos.contains(name)) return Message(409, "repository already exists");
    if (default_branch.empty()) default_branch = "main";
    s_.AddRepositoryLocked(name, ns, default_branch, BoolParam(t_, "bare").value_or(false), read_only);
    return JSON(201, RepoJSON(name, s_.repos.at(name)));
  }

  Answer SetMetadata(Repo& repo) {
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    std::map<std::string, std::string> entries;
    // GetStringMap accepts a missing key, so its presence is tested separately; otherwise a body
    // of {} would be answered with 204. Entries are gathered in a local map first, so a bad value
    // leaves the repository's metadata untouched. Keys the request does not name are kept.
    if (!body->contains("metadata") || !GetStringMap(*body, "metadata", entries)) {
      return Message(400, "metadata must be an object of texts");
    }
    for (auto& [k, v] : entries) repo.metadata[k] = std::move(v);
    return NoContent();
  }

  Answer ListBranches(const Repo& repo) {
    const auto amount = AmountParam(t_);
    if (!amount) return Message(400, "invalid amount");
    const std::string* after = t_.Param("after");
    const std::string* prefix = t_.Param("prefix");
    const bool show_hidden = BoolParam(t_, "show_hidden").value_or(false);
    json results = json::array();
    bool has_more = false;
    std::string last;
    // The offset is exclusive and need not exist: upper_bound starts at the first name sorting
    // after it, so paging goes on even if that branch was deleted in between.
    auto it = after != nullptr && !after->empty() ? repo.branches.upper_bound(*after) : repo.branches.begin();
    for (; it != repo.branches.end(); ++it) {
      if (prefix != nullptr && !it->first.starts_with(*prefix)) continue;
      if (it->second.hidden && !show_hidden) continue;
      // Tested after the filters, so only a branch that would really be listed sets has_more. With
      // branches a, b, c and an amount of 2, the page holds a and b, c sets the flag, and
      // next_offset is "b"; the next page starts at c.
      if (static_cast<int64_t>(results.size()) == *amount) {
        has_more = true;
        break;
      }
      results.push_back(json{{"id", it->first}, {"commit_id", it->second.commit_id}});
      last = it->first;
    }
    return JSON(200,
                json{{"pagination", PaginationJSON(has_more, *amount, last, results.size())}, {"results", results}});
  }

  Answer CreateBranch(Repo& repo) {
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    std::string name, source;
    if (!GetText(*body, "name", name, true) || !GetText(*body, "source", source, true) || name.empty()) {
      return Message(400, "name and source are required");
    }
    const bool force = body->value("force", false);
    const bool hidden = body->value("hidden", false);
    const CommitData* from = Resolve(repo, source);
    if (from == nullptr) return Message(404, "source reference not found");
    if (repo.branches.contains(name) && !force) return Message(409, "branch already exists");
    // The source is resolved to a commit id now, so the new branch does not follow a source branch
    // that moves later. With force, an existing branch gets both a new commit and a new hidden
    // flag.
    repo.branches[name] = Branch{from->id, hidden};
    // The success body is the bare commit id, not JSON.
    return Answer{201, "text/html", from->id, {}};
  }

  Answer GetBranch(const Repo& repo, const std::string& name) {
    auto it = repo.branches.find(name);
    if (it == repo.branches.end()) return Message(404, "branch not found");
    return JSON(200, json{{"id", name}, {"commit_id", it->second.commit_id}});
  }

  Answer DeleteBranch(Repo& repo, const std::string& name) {
    // Existence is checked first, so the default branch of a bare repository, which has not been
    // created yet, gives 404 and not 403.
    if (!repo.branches.contains(name)) return Message(404, "branch not found");
    if (name == repo.default_branch) return Message(403, "cannot delete the default branch");
    repo.branches.erase(name);
    return NoContent();
  }

  Answer HardReset(Repo& repo, const std::string& name) {
    auto it = repo.branches.find(name);
    if (it == repo.branches.end()) return Message(404, "branch not found");
    const std::string* ref = t_.Param("ref");
    // A missing ref parameter and one that names nothing get the same 404. The ref may be a branch
    // or a commit id; only the commit id is stored, and the hidden flag stays as it was.
    const CommitData* to = ref == nullptr ? nullptr : Resolve(repo, *ref);
    if (to == nullptr) return Message(404, "reference not found");
    it->second.commit_id = to->id;
    return NoContent();
  }

  // Stores a commit exactly as described by the client, without moving a branch or checking that
  // its parents exist. After it, the id can serve as the source of a new branch or as the ref of a
  // reset, which is how a bare repository gets its first branch.
  Answer CreateCommitRecord(Repo& repo) {
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    CommitData c;
    const json* parents = gojson::Present(*body, "parents");
    const auto is_text = [](const json& p) { return p.is_string(); };
    // The element types must be checked before the conversion to a vector of strings further down,
    // which throws on a value that is not text.
    const bool parents_ok =
        parents == nullptr || (parents->is_array() && std::all_of(parents->begin(), parents->end(), is_text));
    // The request spells this field metarange_id, while CommitJSON returns it as meta_range_id.
    if (!GetText(*body, "commit_id", c.id, true) || !GetText(*body, "committer", c.committer, false) ||
        !GetText(*body, "message", c.message, false) || !GetText(*body, "metarange_id", c.meta_range_id, false) ||
        !GetInt(*body, "creation_date", c.creation_date) || !GetInt(*body, "generation", c.generation) ||
        !GetInt(*body, "version", c.version) || !GetStringMap(*body, "metadata", c.metadata) || !parents_ok ||
        c.id.empty()) {
      return Message(400, "invalid commit record");
    }
    if (parents != nullptr) c.parents = parents->get<std::vector<std::string>>();
    if (repo.commits.contains(c.id)) return Message(409, "commit already exists");
    // std::move is only a cast here: operator[] copies c.id as the key before the assignment moves
    // the contents out of c.
    repo.commits[c.id] = std::move(c);
    return NoContent();
  }

  Answer GetCommit(const Repo& repo, const std::string& ref) {
    const CommitData* c = Resolve(repo, ref);
    if (c == nullptr) return Message(404, "commit not found");
    return JSON(200, CommitJSON(*c));
  }

  Answer LogCommits(const Repo& repo, const std::string& ref) {
    const auto amount = AmountParam(t_);
    if (!amount) return Message(400, "invalid amount");
    const CommitData* head = Resolve(repo, ref);
    if (head == nullptr) return Message(404, "reference not found");
    const std::string* after = t_.Param("after");
    const std::string* stop_at = t_.Param("stop_at");
    auto log = Log(repo, *head, BoolParam(t_, "first_parent").value_or(false));
    if (stop_at != nullptr && !stop_at->empty()) {
      auto stop = std::find_if(log.begin(), log.end(), [&](const CommitData* c) { return c->id == *stop_at; });
      // The stop commit itself stays in the list. Cutting before paging means has_more turns false
      // once the stop commit has been listed; an id that is not in the log cuts nothing.
      if (stop != log.end()) log.erase(stop + 1, log.end());
    }
    auto it = log.begin();
    if (after != nullptr && !after->empty()) {
      // Paging resumes behind the named commit. With a log of c3, c2, c1 and an amount of 2, the
      // first page ends at c2 and after=c2 gives c1. An id not in the list, perhaps because the
      // stop cut it off, leaves an empty last page.
      it = std::find_if(log.begin(), log.end(), [&](const CommitData* c) { return c->id == *after; });
      if (it != log.end()) ++it;
    }
    json results = json::array();
    std::string last;
    for (; it != log.end() && static_cast<int64_t>(results.size()) < *amount; ++it) {
      results.push_back(CommitJSON(**it));
      last = (*it)->id;
    }
    const bool has_more = it != log.end();
    return JSON(200,
                json{{"pagination", PaginationJSON(has_more, *amount, last, results.size())}, {"results", results}});
  }

  FakeVexmor::State& s_;
  const RecordedRequest& req_;
  Target t_;
};

// Collects bytes in acc and emits six bits at a time, with bits counting those not yet written.
// Older bits may shift out of acc harmlessly, as at most 13 are pending. "a:" gives the groups 24,
// 19 and, after zero filling, 40, so "YTo" plus one padding sign.
std::string Base64(std::string_view in) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // unsigned char matters: a negative char would sign-extend and set the higher bits of acc.
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kChars[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kChars[(acc << (6 - bits)) & 0x3f];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace

std::string FakeVexmor::State::NewCommitId() {
  // Deterministic, distinct, and shaped like the digests real servers use.
  const uint64_t n = ++next_commit;
  // The second field is the counter itself, which keeps ids apart whatever the others hold. Each
  // field is padded to 16 digits, giving 64 in all; for the first id the last field ends in 1f, as
  // 1 * 31 is 31.
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", n * 0x9e3779b97f4a7c15ULL, n, ~n, n * 31);
}

// Expects the caller to hold the mutex. An existing repository of that name is emptied and set up
// anew. Returns the id of the first commit, or an empty text for a bare repository, which gets
// neither a commit nor its default branch.
std::string FakeVexmor::State::AddRepositoryLocked(const std::string& name, const std::string& storage_namespace,
                                                   const std::string& default_branch, bool bare, bool read_only) {
  Repo& repo = repos[name];
  repo = Repo{};
  repo.storage_namespace = storage_namespace;
  repo.default_branch = default_branch;
  repo.read_only = read_only;
  repo.creation_date = NowSeconds();
  if (bare) return {};
  CommitData initial;
  initial.id = NewCommitId();
  initial.committer = "";
  initial.message = "Repository created";
  initial.creation_date = repo.creation_date;
  initial.generation = 1;
  repo.commits[initial.id] = initial;
  repo.branches[default_branch] = Branch{initial.id, false};
  return initial.id;
}

// The first match in list order wins, and an empty method matches all methods. The prefix is
// compared with the raw target, so it includes "/api/v1/" and any escapes. Takes no lock itself.
bool FakeVexmor::State::TakeFault(const RecordedRequest& req, Fault& out) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (!req.target.starts_with(it->path_prefix)) continue;
    // Copied before the count drops, because the entry may be erased on the next line. A fault
    // with times 2 serves two requests and is then gone.
    out = *it;
    if (--it->times <= 0) faults.erase(it);
    return true;
  }
  return false;
}

Answer FakeVexmor::State::Handle(const RecordedRequest& req) {
  // Setting either credential turns the check on; with both empty, requests pass without a header.
  // It runs before parsing, so a wrong header gives 401 even for an unknown path.
  if (!options.access_key_id.empty() || !options.secret_access_key.empty()) {
    const std::string expected = "Basic " + Base64(options.access_key_id + ":" + options.secret_access_key);
    if (req.Header("Authorization") != expected) return Message(401, "error authenticating request");
  }
  auto target = ParseTarget(req.target);
  if (!target) return Message(404, "not found");
  // Taken here and held until the answer is built, so callers must not hold it already. The checks
  // above need no lock, since options is const and the target belongs to this request.
  std::lock_guard lock(mu);
  return Router(*this, req, std::move(*target)).Route();
}

}  // namespace vexmor::test::fakevexmor
