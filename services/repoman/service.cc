/*
 * Keeps an organisation's mirrors as a single JSON value in a key-value store and answers lookups
 * and paged listings from it. Get decodes that value and pairs it with the predicate of the read;
 * the methods that change mirrors or the enabled flag edit the decoded copy and hand both to Set.
 * No lock or cached record is held between calls, so a lost race comes back to the caller, who has
 * to run the whole call again. Creation intents live under keys of their own and are written
 * without a predicate.
 */
#include "services/repoman/service.h"

#include <algorithm>

#include "pkg/logging/logging.h"
#include "platform/ids/ids.h"

namespace vexmor::repoman {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsRegionChar(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }
// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and be refused as a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The pointer leads into the record's own vector, so a change made through it is part of what Set
// later encodes; adding or erasing entries invalidates it. A record without a list and an unknown
// id both give nullptr.
json::Mirror* FindMirror(json::Mirroring& record, std::string_view id) {
  if (!record.Mirrors) return nullptr;
  for (auto& m : *record.Mirrors) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

}  // namespace

bool IsRepositoryName(std::string_view name) {
  // The size test comes first because front() on an empty name is undefined.
  return name.size() >= 3 && name.size() <= 63 && IsLowerAlnum(name.front()) &&
         std::ranges::all_of(name, [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

Error ValidateMirrorCreation(const model::MirrorCreation& creation) {
  auto invalid = [](std::string_view rule) {
    return errors::WithCauses(fmt::format("{}: {}", ErrInvalidMirror.Message(), rule), {ErrInvalidMirror});
  };
  if (!IsRepositoryName(creation.Name)) return invalid(fmt::format("name {}", kRepositoryNameRule));
  if (!IsRepositoryName(creation.SourceRepository)) {
    return invalid(fmt::format("source repository {}", kRepositoryNameRule));
  }
  const std::string_view region = creation.DestinationRegion;
  if (region.empty() || region.size() > kMaxRegionLength || !std::ranges::all_of(region, IsRegionChar)) {
    return invalid(fmt::format("region must be 1 to {} letters, digits, \"-\" and \"_\"", kMaxRegionLength));
  }
  const std::string_view ns = creation.StorageNamespace;
  if (ns.empty() || ns.size() > kMaxStorageNamespaceLength || std::ranges::any_of(ns, IsControl)) {
    return invalid(
        fmt::format("storage_namespace must be 1 to {} bytes without control characters", kMaxStorageNamespaceLength));
  }
  return {};
}

// A missing key is a normal state, not a failure. Other store errors and undecodable values are
// passed on, so they cannot be mistaken for an empty registry and overwritten.
Result<KVService::Read> KVService::Get(const Context& ctx) {
  auto got = Store->Get(ctx, PartitionKey, kRegistryKey);
  if (!got) {
    if (errors::Is(got.error(), kv::ErrKeyNotFound)) {
      logging::FromContext(ctx).Debug("Mirroring DB not found, returning empty mirroring");
      // The absent predicate: a later write succeeds only while the key is still absent.
      return Read{json::Mirroring{.Enabled = true, .Mirrors = std::nullopt}, kv::Predicate()};
    }
    return Fail(got.error());
  }
  auto record = json::Decode(got->value);
  if (!record) return Fail(record.error());
  return Read{std::move(*record), got->predicate};
}

Error KVService::Set(const Context& ctx, const json::Mirroring& record, const kv::Predicate& predicate) {
  // The predicate has to come from the same Get as the record; one from a later read would let
  // this write replace changes the record does not contain.
  return Store->SetIf(ctx, PartitionKey, kRegistryKey, json::Encode(record), predicate);
}

Error KVService::CreateDB(const Context& ctx) {
  return errors::Wrap(Set(ctx, json::Mirroring{.Enabled = true, .Mirrors = std::nullopt}, kv::Predicate()),
                      "create mirroring DB");
}

Result<bool> KVService::IsMirroringEnabled(const Context& ctx) {
  auto read = Get(ctx);
  if (!read) return Fail(read.error());
  return read->record.Enabled;
}

Error KVService::SetMirroringEnabled(const Context& ctx, bool enabled) {
  auto read = Get(ctx);
  if (!read) return errors::Wrap(read.error(), "get");
  read->record.Enabled = enabled;
  return errors::Wrap(Set(ctx, read->record, read->predicate), "set");
}

Result<model::Mirror> KVService::CreateMirror(const Context& ctx, const model::MirrorCreation& creation) {
  if (Error err = ValidateMirrorCreation(creation)) return Fail(err);
  auto id = ids::NanoID();
  if (!id) return Fail(errors::Wrap(id.error(), "nanoid"));
  model::Mirror mirror;
  static_cast<model::MirrorCreation&>(mirror) = creation;
  mirror.ID = *id;
  mirror.Status = model::MirrorStatusInitial;

  // The duplicate check and the append work on one read, so a rival creation of the same name and
  // region before the write makes Set fail instead of storing the pair twice.
  auto read = Get(ctx);
  if (!read) return Fail(errors::Wrap(read.error(), "get"));
  auto& mirrors = read->record.Mirrors;
  if (mirrors) {
    for (const auto& m : *mirrors) {
      // A "Deleted" entry still holds the name until its repository is gone.
      if (m.Name == creation.Name && m.DestinationRegion == creation.DestinationRegion) {
        return Fail(errors::WithCauses(
            fmt::format("{}: {} {}", creation.Name, ErrMirrorAlreadyExists.Message(), creation.DestinationRegion),
            {ErrMirrorAlreadyExists}));
      }
    }
  }
  // nullopt, from a missing record or one stored with "Mirrors":null, has to become a list before
  // the append.
  if (!mirrors) mirrors.emplace();
  mirrors->push_back(json::FromModel(mirror));
  if (Error err = Set(ctx, read->record, read->predicate)) return Fail(errors::Wrap(err, "set"));
  return mirror;
}

Result<model::Mirror> KVService::GetMirror(const Context& ctx, std::string_view id) {
  auto read = Get(ctx);
  if (!read) return Fail(errors::Wrapf(read.error(), "read mirror ID {} from KV", id));
  if (const json::Mirror* m = FindMirror(read->record, id)) return json::ToModel(*m);
  return Fail(errors::WithCauses(
      fmt::format("extract mirror ID {} from {}: {}", id, json::Describe(read->record), ErrMirrorNotFound.Message()),
      {ErrMirrorNotFound}));
}

Error KVService::DeleteMirror(const Context& ctx, std::string_view id) {
  auto read = Get(ctx);
  if (!read) return read.error();
  json::Mirror* m = FindMirror(read->record, id);
  if (m == nullptr)
    return errors::WithCauses(fmt::format("{} {}", ErrMirrorNotFound.Message(), id), {ErrMirrorNotFound});
  if (m->Status == model::MirrorStatusDeleted) {
    return errors::WithCauses(fmt::format("{} {}", ErrMirrorAlreadyDeleted.Message(), id), {ErrMirrorAlreadyDeleted});
  }
  m->Status = model::MirrorStatusDeleted;
  return Set(ctx, read->record, read->predicate);
}

Error KVService::DeleteMirrorPermanently(const Context& ctx, std::string_view id) {
  auto read = Get(ctx);
  if (!read) return read.error();
  json::Mirror* m = FindMirror(read->record, id);
  if (m == nullptr) {
    return errors::WithCauses(fmt::format("{} id {}", ErrMirrorNotFound.Message(), id), {ErrMirrorNotFound});
  }
  auto& mirrors = *read->record.Mirrors;
  // m - mirrors.data() is the entry's index: with m at the second of three entries it is 1, and
  // the third moves into its place. m must not be used afterwards.
  mirrors.erase(mirrors.begin() + (m - mirrors.data()));
  // The entry goes first: if this conditional write fails, the note is left alone and the call can
  // be repeated.
  if (Error err = Set(ctx, read->record, read->predicate)) return err;
  // A note outliving its entry would only be read again if the id came back, which ids never do.
  (void)ClearCreationIntent(ctx, id);
  return {};
}

namespace {

// Beside the registry record "replication" in the organisation's partition.
std::string CreationIntentKey(std::string_view id) { return fmt::format("creation_intent/{}", id); }

}  // namespace

// Written without a predicate, so a second call for the same id replaces the note.
Error KVService::RecordCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) {
  return Store->Set(ctx, PartitionKey, CreationIntentKey(id), repository);
}

Result<bool> KVService::HasCreationIntent(const Context& ctx, std::string_view id, std::string_view repository) {
  auto got = Store->Get(ctx, PartitionKey, CreationIntentKey(id));
  if (!got) {
    // No note is an ordinary false; other read errors go up, so a failing store is not taken for a
    // missing note.
    if (errors::Is(got.error(), kv::ErrKeyNotFound)) return false;
    return Fail(got.error());
  }
  return got->value == repository;
}

Error KVService::ClearCreationIntent(const Context& ctx, std::string_view id) {
  return Store->Delete(ctx, PartitionKey, CreationIntentKey(id));
}

Error KVService::ChangeMirrorStatus(const Context& ctx, std::string_view id, const model::MirrorStatus& status) {
  auto read = Get(ctx);
  if (!read) return errors::Wrapf(read.error(), "{}", id);
  json::Mirror* m = FindMirror(read->record, id);
  if (m == nullptr) return errors::Wrapf(ErrMirrorNotFound, "{}", id);
  m->Status = status;
  return Set(ctx, read->record, read->predicate);
}

// The filter runs after the token has been applied, and filtered-out entries use up no place in
// the page. With ids a, b, c, d, Amount 2 and b filtered out, the first page is a and c with token
// c, and the next starts at d.
template <typename Filter>
Result<MirrorsPage> KVService::ListMirrorsByPredicate(const Context& ctx, const model::PaginationParams& params,
                                                      Filter filter) {
  auto read = Get(ctx);
  if (!read) return Fail(errors::Wrap(read.error(), "read mirroring"));
  // Pages follow id order over a sorted copy; the stored order stays as added.
  std::vector<json::Mirror> sorted = read->record.Mirrors.value_or(std::vector<json::Mirror>{});
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // upper_bound skips the token itself, which ended the previous page, and still works if that
  // mirror has been erased since. An empty token starts at the beginning.
  auto it = std::upper_bound(sorted.begin(), sorted.end(), params.ContinuationToken,
                             [](const std::string& token, const json::Mirror& m) { return token < m.ID; });
  MirrorsPage page;
  for (; it != sorted.end(); ++it) {
    model::Mirror mirror = json::ToModel(*it);
    if (filter(mirror)) page.Mirrors.push_back(std::move(mirror));
    if (params.Amount > 0 && static_cast<int64_t>(page.Mirrors.size()) >= params.Amount) break;
  }
  page.Paginator.Amount = static_cast<int64_t>(page.Mirrors.size());
  // A full page gets a token without looking for further matches, so the following page may be
  // empty. Amount > 0 also keeps back() from being called on an empty page.
  if (params.Amount > 0 && page.Paginator.Amount == params.Amount)
    page.Paginator.NextPageToken = page.Mirrors.back().ID;
  return page;
}

Result<MirrorsPage> KVService::ListRepositoryMirrors(const Context& ctx, std::string_view source_region,
                                                     std::string_view source_repository,
                                                     const model::PaginationParams& params) {
  // Both region and name must match, since repositories in different regions may share a name.
  return ListMirrorsByPredicate(ctx, params, [&](const model::Mirror& m) {
    return m.SourceRegion == source_region && m.SourceRepository == source_repository &&
           m.Status != model::MirrorStatusDeleted;
  });
}

Result<MirrorsPage> KVService::ListRegionMirrors(const Context& ctx, std::string_view destination_region,
                                                 const model::PaginationParams& params) {
  return ListMirrorsByPredicate(ctx, params,
                                [&](const model::Mirror& m) { return m.DestinationRegion == destination_region; });
}

}  // namespace vexmor::repoman
