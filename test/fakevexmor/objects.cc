// The fake server's object routes: reads, listings, uploads through the server, deletes, metadata
// objects, diffs, commits, merges, garbage-collection preparation, staging and pre-signed multipart
// uploads. Data of pre-signed transfers lives in the storage adapter of the options; the fake only
// hands out its pre-signed URLs and links what was stored.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "pkg/block/adapter.h"
#include "platform/gojson/document.h"
#include "test/fakevexmor/routes.h"

namespace vexmor::test::fakevexmor::routes {

namespace {

// Used only to compute the expiry times reported in answers; it is not passed to the storage
// adapter when a URL is signed.
constexpr auto kPresignExpiry = std::chrono::minutes(15);

// The absolute expiry as seconds since the epoch, not a duration: a call at 1000 gives 1000 + 15 *
// 60 = 1900.
int64_t ExpirySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + kPresignExpiry).time_since_epoch())
      .count();
}

// The one JSON form of an object, shared by listings, stat and the answers to writes, so that they
// cannot drift apart. content_type is left out when unset instead of being sent as an empty
// string.
json StatsJSON(const std::string& path, const ObjectData& o) {
  json j{{"checksum", o.checksum},
         {"mtime", o.mtime},
         {"path", path},
         {"path_type", "object"},
         {"physical_address", o.physical_address},
         {"size_bytes", o.size},
         {"metadata", o.metadata}};
  if (!o.content_type.empty()) j["content_type"] = o.content_type;
  return j;
}

// Handles a single request: built around references to the caller's state, request, target and
// repository, it must not outlive them. It takes no lock itself.
class ObjectRouter {
 public:
  ObjectRouter(FakeVexmor::State& s, const RecordedRequest& req, const Target& t, Repo& repo)
      : s_(s), req_(req), t_(t), repo_(repo), seg_(t.segments), m_(req.method) {}

  // Matches on the segment count first, then on fixed segments, so an index is read only once n
  // shows that it exists; seg_[2] is the exception, and the caller must pass at least three
  // segments. For a stat of ref main, segments 2 to 5 are refs, main, objects, stat and n is 6.
  // nullopt means that no route here matched.
  std::optional<Answer> Route() {
    const std::string& what = seg_[2];
    const size_t n = seg_.size();
    if (what == "refs" && n == 5 && seg_[4] == "objects" && m_ == "GET") return GetObject(seg_[3]);
    if (what == "refs" && n == 6 && seg_[4] == "objects" && seg_[5] == "ls" && m_ == "GET") return List(seg_[3]);
    if (what == "refs" && n == 6 && seg_[4] == "objects" && seg_[5] == "stat" && m_ == "GET") return Stat(seg_[3]);
    if (what == "refs" && n == 6 && seg_[4] == "diff" && m_ == "GET") return DiffRefs(seg_[3], seg_[5]);
    if (what == "refs" && n == 6 && seg_[4] == "merge" && m_ == "POST") return Merge(seg_[3], seg_[5]);
    if (what == "metadata" && n == 6 && seg_[3] == "object" && m_ == "GET") return MetadataObject(seg_[4], seg_[5]);
    if (what == "gc" && n == 4 && seg_[3] == "prepare_commits" && m_ == "POST") return PrepareCommits();
    if (what == "gc" && n == 4 && seg_[3] == "prepare_uncommited" && m_ == "POST") return PrepareUncommitted();
    if (what != "branches" || n < 5) return std::nullopt;
    const std::string& branch = seg_[3];
    // This check comes before the branch handlers because they index the maps with operator[],
    // which would quietly create an entry for an unknown branch.
    if (!repo_.branches.contains(branch)) return Message(404, "branch not found");
    if (n == 5 && seg_[4] == "objects" && m_ == "DELETE") return Delete(branch);
    if (n == 5 && seg_[4] == "objects" && m_ == "POST") return UploadThroughServer(branch);
    if (n == 5 && seg_[4] == "diff" && m_ == "GET") return DiffBranch(branch);
    if (n == 5 && seg_[4] == "commits" && m_ == "POST") return Commit(branch);
    if (n == 6 && seg_[4] == "staging" && seg_[5] == "backing" && m_ == "GET") return PhysicalAddress(branch);
    if (n == 6 && seg_[4] == "staging" && seg_[5] == "backing" && m_ == "PUT") return Link(branch);
    if (n == 6 && seg_[4] == "staging" && seg_[5] == "pmpu" && m_ == "POST") return CreateMultipart(branch);
    if (n == 7 && seg_[4] == "staging" && seg_[5] == "pmpu" && m_ == "PUT") return CompleteMultipart(branch, seg_[6]);
    if (n == 7 && seg_[4] == "staging" && seg_[5] == "pmpu" && m_ == "DELETE") return AbortMultipart(seg_[6]);
    // Ten segments: 3 is the branch, 6 the upload id, 8 the part number. The branch is not passed
    // on, since the pending upload already knows its destination.
    if (n == 10 && seg_[5] == "pmpu" && seg_[7] == "parts" && seg_[9] == "copy" && m_ == "PUT") {
      return CopyPart(seg_[6], seg_[8]);
    }
    return std::nullopt;
  }

 private:
  // A missing parameter reads as an empty path, so handlers need no null check of their own.
  const std::string Path() const { return t_.Param("path") != nullptr ? *t_.Param("path") : std::string(); }

  // Addresses here already start with a storage namespace, as those from NewAddress do, hence the
  // full identifier type.
  block::ObjectPointer Pointer(const std::string& address) const {
    return {"", repo_.storage_namespace, address, block::IdentifierTypeFull};
  }

  // The objects map is keyed by branch names and also by commit ids, because NewCommit files a
  // snapshot under the new id. A known branch without an entry gets an empty one, so it lists
  // nothing instead of answering 404; an unknown ref gives nullptr.
  std::map<std::string, ObjectData>* Objects(const std::string& ref) {
    auto it = repo_.objects.find(ref);
    if (it != repo_.objects.end()) return &it->second;
    return repo_.branches.contains(ref) ? &repo_.objects[ref] : nullptr;
  }

  // Gives nullptr for an unknown ref as well as for a missing path, so callers answer both with
  // the same 404. The pointer leads into the stored map and is good only until that entry is
  // removed.
  const ObjectData* Find(const std::string& ref, const std::string& path) {
    auto* objects = Objects(ref);
    if (objects == nullptr) return nullptr;
    auto it = objects->find(path);
    return it == objects->end() ? nullptr : &it->second;
  }

  // nullopt covers both a missing adapter and a failed signing. Callers treat it as a reason to
  // fall back: GetObject reads the data itself, and Stat keeps the plain address.
  std::optional<std::string> PresignedGet(const std::string& address) {
    if (!s_.options.storage) return std::nullopt;
    auto url = s_.options.storage->GetPreSignedURL(Context(), Pointer(address), block::PreSignModeRead, "");
    if (!url) return std::nullopt;
    return url->URL;
  }

  Answer GetObject(const std::string& ref) {
    const ObjectData* o = Find(ref, Path());
    if (o == nullptr) return Message(404, "object not found");
    // Must come before the presign and adapter paths: an object with inline content has its bytes
    // only in memory, so neither a signed URL nor a read from the adapter would find them.
    if (o->content)
      return Answer{200, o->content_type.empty() ? "application/octet-stream" : o->content_type, *o->content, {}};
    if (BoolParam(t_, "presign").value_or(false)) {
      if (auto url = PresignedGet(o->physical_address)) return Answer{302, "", "", {{"Location", *url}}};
    }
    if (!s_.options.storage) return Message(500, "object data is not available");
    auto reader = s_.options.storage->Get(Context(), Pointer(o->physical_address));
    if (!reader) return Message(500, reader.error().Message());
    std::string content;
    // One 1 MiB buffer is reused for each read; only the number of bytes just read is appended, so
    // leftovers of a longer earlier read do not leak into the answer.
    std::string buf(size_t{1} << 20, '\0');
    for (;;) {
      auto got = (*reader)->Read(std::span<char>(buf.data(), buf.size()));
      if (!got) return Message(500, got.error().Message());
      // A read of zero bytes is the end of the data.
      if (*got == 0) break;
      content.append(buf.data(), *got);
    }
    return Answer{200, "application/octet-stream", std::move(content), {}};
  }

  Answer List(const std::string& ref) {
    auto* objects = Objects(ref);
    if (objects == nullptr) return Message(404, "ref not found");
    const auto amount = AmountParam(t_);
    if (!amount) return Message(400, "invalid amount");
    const std::string prefix = t_.Param("prefix") != nullptr ? *t_.Param("prefix") : "";
    const std::string after = t_.Param("after") != nullptr ? *t_.Param("after") : "";
    json results = json::array();
    bool more = false;
    std::string last;
    // upper_bound makes "after" exclusive. With a/1, a/2 and b/1 stored, prefix "a/" and amount 1,
    // the first page holds a/1 and stops at a/2 with more set; asking again after a/1 gives a/2,
    // skips b/1 and leaves more false.
    for (auto it = objects->upper_bound(after); it != objects->end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // Tested after the prefix filter and before adding, so more is set only when a further
      // matching object really exists. A page that is exactly full with nothing behind it reports
      // no next page.
      if (static_cast<int64_t>(results.size()) == *amount) {
        more = true;
        break;
      }
      results.push_back(StatsJSON(it->first, it->second));
      last = it->first;
    }
    // Taken while results still holds its entries; the answer below moves them out.
    const size_t count = results.size();
    return JSON(200, json{{"pagination", PaginationJSON(more, *amount, last, count)}, {"results", std::move(results)}});
  }

  Answer Stat(const std::string& ref) {
    const std::string path = Path();
    const ObjectData* o = Find(ref, path);
    if (o == nullptr) return Message(404, "object not found");
    json j = StatsJSON(path, *o);
    // Only the JSON copy gets the signed URL, and the stored object keeps its plain address. If
    // signing fails, the answer is still 200, with the plain address and no expiry.
    if (BoolParam(t_, "presign").value_or(false)) {
      if (auto url = PresignedGet(o->physical_address)) {
        j["physical_address"] = *url;
        j["physical_address_expiry"] = ExpirySeconds();
      }
    }
    return JSON(200, j);
  }

  Answer Delete(const std::string& branch) {
    if (repo_.objects[branch].erase(Path()) == 0) return Message(404, "object not found");
    // The deleted path stays in the staged set: this is how DiffBranch can report it as removed
    // and how Commit sees that there is something to commit.
    repo_.staged[branch].insert(Path());
    return NoContent();
  }

  // The common end of uploads, links and completed multiparts. It stamps the time, replaces what
  // was at the path and marks the path as staged; a write that skipped the marking would be absent
  // from the branch diff and could be refused as an empty commit.
  void Store(const std::string& branch, const std::string& path, ObjectData o) {
    o.mtime = NowSeconds();
    repo_.objects[branch][path] = std::move(o);
    repo_.staged[branch].insert(path);
  }

  // The one file part of a multipart form, as a form writer produces it.
  Answer UploadThroughServer(const std::string& branch) {
    const std::string type = req_.Header("Content-Type");
    const size_t at = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || at == std::string::npos)
      return Message(400, "not a multipart form");
    // The 9 skips "boundary=". Delimiters in the body carry two extra dashes: for boundary=abc the
    // part opens with --abc and the form closes with --abc--.
    const std::string boundary = "--" + type.substr(at + 9);
    const std::string& body = req_.body;
    // The first blank line ends the part's headers. The closing delimiter is searched from the
    // end, so similar bytes inside the content do not cut it short.
    const size_t head_end = body.find("\r\n\r\n");
    const size_t tail = body.rfind("\r\n" + boundary + "--");
    // The last condition keeps the length computed below from wrapping around. For an empty file,
    // tail equals head_end + 4, which passes and gives a length of 0.
    if (!body.starts_with(boundary + "\r\n") || head_end == std::string::npos || tail == std::string::npos ||
        tail < head_end + 4) {
      return Message(400, "malformed multipart form");
    }
    const std::string part_head = body.substr(0, head_end);
    // Form writers differ in whether they quote the field name, so both spellings are accepted.
    if (part_head.find("name=content") == std::string::npos &&
        part_head.find("name=\"content\"") == std::string::npos) {
      return Message(400, "no content field");
    }
    ObjectData o;
    o.content = body.substr(head_end + 4, tail - head_end - 4);
    o.size = static_cast<int64_t>(o.content->size());
    // A std::hash value as 16 hex digits, not a standard digest. It serves to tell contents apart,
    // which is what DiffRefs needs; clients cannot recompute it.
    o.checksum = fmt::format("{:016x}", std::hash<std::string>{}(*o.content));
    // Nothing is written at this address; the bytes stay in content. The number comes from the
    // counter that also numbers staged addresses and collection runs.
    o.physical_address = fmt::format("{}/data/inline-{}", repo_.storage_namespace, ++s_.next_address);
    const size_t ct = part_head.find("\r\nContent-Type: ");
    // The 16 is the length of the search text including its leading line break. When Content-Type
    // is the last header, find returns npos and the huge length makes substr stop at the end of
    // the headers.
    if (ct != std::string::npos) o.content_type = part_head.substr(ct + 16, part_head.find("\r\n", ct + 2) - ct - 16);
    for (const auto& [name, value] : req_.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Header names are case-insensitive, so matching uses the lowered name and the metadata keys
      // come out in lower case. X-Vexmor-Meta-Color: red is stored as color = red, while
      // X-Vexmor-Internal-Kind: x is stored as ::vexmor::kind = x.
      if (lower.starts_with("x-vexmor-meta-")) o.metadata[lower.substr(14)] = value;
      if (lower.starts_with("x-vexmor-internal-")) o.metadata["::vexmor::" + lower.substr(18)] = value;
    }
    const std::string path = Path();
    Store(branch, path, o);
    return JSON(201, StatsJSON(path, o));
  }

  // Type and id form one key, joined by a slash.
  Answer MetadataObject(const std::string& type, const std::string& id) {
    auto it = repo_.metadata_objects.find(type + "/" + id);
    if (it == repo_.metadata_objects.end()) return Message(404, "metadata object not found");
    return Answer{200, "application/octet-stream", it->second, {}};
  }

  // One page of differences in path order, "after" exclusive, filtered by "prefix".
  Answer DiffPage(const std::map<std::string, std::string>& changes, const std::map<std::string, ObjectData>& sizes) {
    const auto amount = AmountParam(t_);
    if (!amount) return Message(400, "invalid amount");
    const std::string prefix = t_.Param("prefix") != nullptr ? *t_.Param("prefix") : "";
    const std::string after = t_.Param("after") != nullptr ? *t_.Param("after") : "";
    json results = json::array();
    bool more = false;
    std::string last;
    for (auto it = changes.upper_bound(after); it != changes.end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // The same look-ahead as in List: the loop goes one matching change past the page to learn
      // whether another page follows.
      if (static_cast<int64_t>(results.size()) == *amount) {
        more = true;
        break;
      }
      json d{{"path", it->first}, {"path_type", "object"}, {"type", it->second}};
      // The caller passes the objects of the newer side, so a removed path is not found there and
      // its entry carries no size_bytes.
      if (auto o = sizes.find(it->first); o != sizes.end()) d["size_bytes"] = o->second.size;
      results.push_back(std::move(d));
      last = it->first;
    }
    const size_t count = results.size();
    return JSON(200, json{{"pagination", PaginationJSON(more, *amount, last, count)}, {"results", std::move(results)}});
  }

  // The staged set holds only paths, not what happened to them, so the kind of change is derived
  // from whether the path still exists on the branch.
  Answer DiffBranch(const std::string& branch) {
    std::map<std::string, std::string> changes;
    const auto& objects = repo_.objects[branch];
    for (const auto& path : repo_.staged[branch]) changes[path] = objects.contains(path) ? "added" : "removed";
    return DiffPage(changes, objects);
  }

  // Describes what turns left into right, comparing checksums only. With a and b on the left, and
  // a different b plus c on the right, a is removed, b is changed and c is added.
  Answer DiffRefs(const std::string& left, const std::string& right) {
    auto* l = Objects(left);
    auto* r = Objects(right);
    if (l == nullptr || r == nullptr) return Message(404, "ref not found");
    std::map<std::string, std::string> changes;
    for (const auto& [path, o] : *r) {
      auto it = l->find(path);
      if (it == l->end())
        changes[path] = "added";
      else if (it->second.checksum != o.checksum)
        changes[path] = "changed";
    }
    for (const auto& [path, o] : *l) {
      if (!r->contains(path)) changes[path] = "removed";
    }
    return DiffPage(changes, *r);
  }

  Answer Commit(const std::string& branch) {
    Answer bad;
    // When the body does not parse, ParseObject returns nothing and bad holds the answer to send;
    // the other handlers with a JSON body use the same pattern.
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    std::string message;
    std::map<std::string, std::string> metadata;
    if (!GetText(*body, "message", message, true) || !GetStringMap(*body, "metadata", metadata)) {
      return Message(400, "message is required");
    }
    const bool allow_empty = body->value("allow_empty", false);
    // Staged paths count as changes whatever was done to them, deletes included. allow_empty lets
    // a commit through with none.
    if (repo_.staged[branch].empty() && !allow_empty) return Message(400, "commit: no changes");
    const std::string id = NewCommit(branch, message, std::move(metadata), {});
    // Cleared only after the commit exists, so rejected requests above keep their staged paths and
    // the next commit starts with an empty diff.
    repo_.staged[branch].clear();
    return JSON(201, CommitJSON(repo_.commits.at(id)));
  }

  // Shared by Commit and Merge. It moves the branch head to the new commit but leaves the staged
  // set alone; clearing that is up to the caller.
  std::string NewCommit(const std::string& branch, std::string message, std::map<std::string, std::string> metadata,
                        std::vector<std::string> more_parents) {
    CommitData c;
    c.id = s_.NewCommitId();
    c.committer = "tester";
    c.message = std::move(message);
    c.metadata = std::move(metadata);
    c.meta_range_id = "mr-" + c.id.substr(0, 16);
    // The old head has to be read before the branch is moved below. It goes first in the parents,
    // ahead of merged ones, so a log along first parents stays on this branch.
    const std::string head = repo_.branches[branch].commit_id;
    c.parents.push_back(head);
    for (auto& p : more_parents) c.parents.push_back(std::move(p));
    // Dates count up from the first parent instead of using the clock, so commits made in the same
    // second still sort. A head with generation 4 and date 1000 gives 5 and 1001; if the head is
    // not a known commit, both stay 0.
    if (auto p = repo_.commits.find(head); p != repo_.commits.end()) {
      c.generation = p->second.generation + 1;
      c.creation_date = p->second.creation_date + 1;
    }
    repo_.branches[branch].commit_id = c.id;
    // A full copy, so later writes to the branch do not alter what the commit id reads as a ref.
    repo_.objects[c.id] = repo_.objects[branch];
    // A separate copy, because c is moved away on the next line while the id is still needed as
    // key and result.
    const std::string id = c.id;
    repo_.commits[id] = std::move(c);
    return id;
  }

  Answer Merge(const std::string& source, const std::string& destination) {
    if (!repo_.branches.contains(source) || !repo_.branches.contains(destination))
      return Message(404, "branch not found");
    Answer bad;
    // A merge needs no body; an empty one is read as an empty object, which leaves the default
    // message in place.
    auto body = ParseObject(req_.body.empty() ? "{}" : req_.body, bad);
    if (!body) return bad;
    std::string message = "Merge '" + source + "' into '" + destination + "'";
    std::map<std::string, std::string> metadata;
    if (!GetText(*body, "message", message, false) || !GetStringMap(*body, "metadata", metadata)) {
      return Message(400, "invalid merge");
    }
    // The source wins for each path it holds, and paths found only in the destination stay.
    // Conflicts are not looked for, and a path missing from the source is not deleted in the
    // destination.
    for (const auto& [path, o] : repo_.objects[source]) repo_.objects[destination][path] = o;
    // The source head becomes the second parent, after the destination's old head.
    const std::string id = NewCommit(destination, message, std::move(metadata), {repo_.branches[source].commit_id});
    return JSON(200, json{{"reference", id}});
  }

  // Only names the locations under the storage namespace; no file is written there. The counter
  // gives each call its own run id.
  Answer PrepareCommits() {
    const std::string run = fmt::format("run-{}", ++s_.next_address);
    return JSON(201, json{{"gc_addresses_location", repo_.storage_namespace + "/_gc/addresses/" + run},
                          {"gc_commits_location", repo_.storage_namespace + "/_gc/commits/" + run},
                          {"run_id", run}});
  }

  // Two pages: the first answers a continuation token, the page asked for with it none.
  Answer PrepareUncommitted() {
    Answer bad;
    auto body = ParseObject(req_.body.empty() ? "{}" : req_.body, bad);
    if (!body) return bad;
    std::string token;
    // Without a token the answer is location 1 plus a token; with any non-empty token it is
    // location 2 and no token, which ends the caller's loop.
    if (!GetText(*body, "continuation_token", token, false)) return Message(400, "invalid continuation_token");
    json j{{"gc_uncommitted_location", repo_.storage_namespace + "/_gc/uncommitted/" + (token.empty() ? "1" : "2")},
           {"run_id", "uncommitted-run"}};
    if (token.empty()) j["continuation_token"] = "page-2";
    return JSON(201, j);
  }

  // The counter lives in the server state, so addresses do not repeat between requests or
  // repositories.
  std::string NewAddress() { return fmt::format("{}/data/staged-{}", repo_.storage_namespace, ++s_.next_address); }

  // First step of a staged upload: the client gets an address, stores its data there, then sends a
  // PUT that ends in Link. Nothing is recorded at this point, so an address that is never linked
  // leaves only a used number.
  Answer PhysicalAddress(const std::string&) {
    const std::string address = NewAddress();
    json j{{"physical_address", address}, {"presigned_url", nullptr}};
    if (BoolParam(t_, "presign").value_or(false)) {
      if (!s_.options.storage) return Message(400, "pre-signed URLs are not supported");
      auto url = s_.options.storage->GetPreSignedURL(Context(), Pointer(address), block::PreSignModeWrite, "");
      if (!url) return Message(500, url.error().Message());
      j["presigned_url"] = url->URL;
      j["presigned_url_expiry"] = ExpirySeconds();
    }
    return JSON(200, j);
  }

  // Whether data lies at the address (always, without a storage adapter).
  bool Stored(const std::string& address) {
    if (!s_.options.storage) return true;
    auto exists = s_.options.storage->Exists(Context(), Pointer(address));
    // An adapter error counts as no data, so Link answers 404 for it too.
    return exists && *exists;
  }

  // Second step of a staged upload: the object appears on the branch only now, with size and
  // checksum taken from the client's word, not measured.
  Answer Link(const std::string& branch) {
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    ObjectData o;
    const json* staging = gojson::Present(*body, "staging");
    // The condition also fills o as it goes, so a failure midway leaves it half filled; that does
    // no harm because o is stored only further down.
    if (!GetText(*body, "checksum", o.checksum, true) || !GetInt(*body, "size_bytes", o.size) || staging == nullptr ||
        !staging->is_object() || !GetText(*staging, "physical_address", o.physical_address, true) ||
        !GetText(*body, "content_type", o.content_type, false) || !GetStringMap(*body, "user_metadata", o.metadata)) {
      return Message(400, "invalid staging metadata");
    }
    if (!Stored(o.physical_address)) return Message(404, "no data at the physical address");
    const std::string path = Path();
    Store(branch, path, o);
    return JSON(200, StatsJSON(path, o));
  }

  // Opens the upload in the adapter, signs one URL per requested part and remembers the upload by
  // id, so that completing, aborting and copying parts can find its address.
  Answer CreateMultipart(const std::string& branch) {
    if (!s_.options.storage) return Message(400, "pre-signed multipart uploads are not supported");
    int64_t parts = 0;
    if (const std::string* p = t_.Param("parts")) parts = std::stoll(*p);
    // Zero, also the value when the parameter is absent, is valid: the upload is opened and the
    // answer has no presigned_urls.
    if (parts < 0 || parts > 10000) return Message(400, "invalid parts");
    const std::string address = NewAddress();
    block::CreateMultiPartUploadOpts opts;
    opts.Presigned = true;
    auto upload = s_.options.storage->CreateMultiPartUpload(Context(), Pointer(address), opts);
    if (!upload) return Message(500, upload.error().Message());
    json urls = json::array();
    // Part numbers start at 1, so for parts=3 the list holds the URLs of parts 1, 2 and 3 at
    // positions 0, 1 and 2.
    for (int64_t i = 1; i <= parts; ++i) {
      auto url = s_.options.storage->GetPresignUploadPartURL(Context(), Pointer(address), upload->UploadID,
                                                             static_cast<int>(i));
      if (!url) return Message(500, url.error().Message());
      urls.push_back(*url);
    }
    // Reached only when all URLs were signed; a failure above leaves no pending entry behind.
    s_.uploads[upload->UploadID] = PendingUpload{"", branch, Path(), address};
    json j{{"physical_address", address}, {"upload_id", upload->UploadID}};
    if (parts > 0) j["presigned_urls"] = std::move(urls);
    return JSON(201, j);
  }

  // The adapter is used here without a null check because CreateMultipart registers an upload only
  // when there is one.
  Answer CompleteMultipart(const std::string& branch, const std::string& upload_id) {
    auto pending = s_.uploads.find(upload_id);
    if (pending == s_.uploads.end()) return Message(404, "upload not found");
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    block::MultipartUploadCompletion completion;
    const json* parts = gojson::Present(*body, "parts");
    if (parts == nullptr || !parts->is_array()) return Message(400, "parts are required");
    // Parts are handed to the adapter in the order the client listed them; neither order nor gaps
    // are checked here.
    for (const auto& p : *parts) {
      if (!p.is_object() || !p.contains("etag") || !p.contains("part_number")) return Message(400, "invalid part");
      block::MultipartPart part;
      part.ETag = p["etag"].get<std::string>();
      part.PartNumber = p["part_number"].get<int>();
      completion.Part.push_back(part);
    }
    ObjectData o;
    o.physical_address = pending->second.physical_address;
    if (!GetText(*body, "content_type", o.content_type, false) || !GetStringMap(*body, "user_metadata", o.metadata)) {
      return Message(400, "invalid completion");
    }
    auto done =
        s_.options.storage->CompleteMultiPartUpload(Context(), Pointer(o.physical_address), upload_id, completion);
    if (!done) return Message(400, done.error().Message());
    // Checksum and size come from the adapter's result, unlike in Link, where the client states
    // them.
    o.checksum = done->ETag;
    o.size = done->ContentLength;
    // Erased only after the adapter succeeded, so a failed completion leaves the upload pending
    // and the client may retry or abort. The address was copied into o earlier, as pending is
    // invalid from here on.
    s_.uploads.erase(pending);
    const std::string path = Path();
    Store(branch, path, o);
    return JSON(200, StatsJSON(path, o));
  }

  Answer AbortMultipart(const std::string& upload_id) {
    auto pending = s_.uploads.find(upload_id);
    if (pending == s_.uploads.end()) return Message(404, "upload not found");
    // An object store that cannot abort (s3rver answers 405) keeps the parts; the upload is gone
    // from the server all the same, as when the store cleans up after itself.
    (void)s_.options.storage->AbortMultiPartUpload(Context(), Pointer(pending->second.physical_address), upload_id);
    // Comes after the adapter call, which still needs the address from this entry. A second abort
    // of the same id then answers 404, so each upload is counted once.
    s_.uploads.erase(pending);
    ++s_.aborted_uploads;
    return NoContent();
  }

  Answer CopyPart(const std::string& upload_id, const std::string& part) {
    auto pending = s_.uploads.find(upload_id);
    if (pending == s_.uploads.end()) return Message(404, "upload not found");
    Answer bad;
    auto body = ParseObject(req_.body, bad);
    if (!body) return bad;
    const json* source = gojson::Present(*body, "copy_source");
    std::string path, ref, repository, range;
    if (source == nullptr || !source->is_object() || !GetText(*source, "path", path, true) ||
        !GetText(*source, "ref", ref, true) || !GetText(*source, "repository", repository, true) ||
        !GetText(*source, "range", range, false)) {
      return Message(400, "invalid copy source");
    }
    auto src_repo = s_.repos.find(repository);
    if (src_repo == s_.repos.end()) return Message(404, "source repository not found");
    // Looks the ref up directly, so a commit id works as well as a branch name. Unlike Objects, it
    // adds no entry for a branch without objects, and the answer is 404 either way.
    auto src_objects = src_repo->second.objects.find(ref);
    if (src_objects == src_repo->second.objects.end() || !src_objects->second.contains(path)) {
      return Message(404, "source object not found");
    }
    // The source may be in another repository, so its pointer carries that repository's namespace;
    // Pointer would use the destination's.
    const block::ObjectPointer src{"", src_repo->second.storage_namespace,
                                   src_objects->second.at(path).physical_address, block::IdentifierTypeFull};
    const block::ObjectPointer dst = Pointer(pending->second.physical_address);
    // Both ends are inclusive, so without a range a 10-byte object is copied as 0 to 9.
    long long first = 0, last = src_objects->second.at(path).size - 1;
    // Both numbers must be present: "bytes=0-99" is accepted, while an open range such as
    // "bytes=5-" fills only one and gets a 400.
    if (!range.empty() && std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2) {
      return Message(400, "invalid range");
    }
    // The store copies the range itself; s3rver has no part copy, so the fake moves the bytes
    // through itself when the store refuses.
    auto copied = s_.options.storage->UploadCopyPartRange(Context(), src, dst, upload_id, std::stoi(part), first, last);
    if (!copied) {
      auto bytes = s_.options.storage->GetRange(Context(), src, first, last);
      if (!bytes) return Message(404, bytes.error().Message());
      // The + 1 turns inclusive ends into a length: 0 to 99 is 100 bytes.
      copied = s_.options.storage->UploadPart(Context(), dst, last - first + 1, **bytes, upload_id, std::stoi(part));
    }
    if (!copied) return Message(500, copied.error().Message());
    // The answer has no body; the client takes the part's ETag from the header, since completing
    // the upload requires an etag for each part.
    return Answer{204, "", "", {{"ETag", "\"" + copied->ETag + "\""}}};
  }

  FakeVexmor::State& s_;
  const RecordedRequest& req_;
  const Target& t_;
  Repo& repo_;
  // Shorthands into t_ and req_, not copies.
  const std::vector<std::string>& seg_;
  const std::string& m_;
};

}  // namespace

// The router lives only for this call; the answer it returns owns its data, so nothing refers back
// to it.
std::optional<Answer> RouteObjects(FakeVexmor::State& s, const RecordedRequest& req, const Target& t, Repo& repo) {
  return ObjectRouter(s, req, t, repo).Route();
}

}  // namespace vexmor::test::fakevexmor::routes
