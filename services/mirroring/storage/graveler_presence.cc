#include "services/mirroring/storage/graveler_presence.h"

#include "pkg/block/lookup_scope.h"
#include "pkg/catalog/catalog.h"
#include "pkg/catalog/catalog.pb.h"
#include "pkg/graveler/committed/committed.h"
#include "pkg/logging/logging.h"
#include "platform/text/text.h"

namespace vexmor::mirroring::storage {

namespace {

// A pointer as %+v prints the record: field names and values inside braces.
std::string Describe(const block::ObjectPointer& p) {
  return fmt::format("{{StorageID:{} StorageNamespace:{} Identifier:{} IdentifierType:{}}}", p.StorageID,
                     p.StorageNamespace, p.Identifier, static_cast<int>(p.IdentifierType));
}

// Identity and data are bytes, so they print as byte lists: raw bytes would put binary digests
// into error texts and log lines.
std::string Describe(const graveler::Value& v) {
  return fmt::format("{{Identity:{} Data:{}}}", text::FormatByteList(v.Identity), text::FormatByteList(v.Data));
}

// Records read ahead of the questions about them (see GravelerSSTablePresence::Has).
constexpr size_t kReadAhead = 32;

Error RangeToPath(const std::string& ns, const graveler::Value& value, block::ObjectPointer& element) {
  // One per thread, reused: a range walk parses an entry per object, and parsing into the same
  // message keeps its buffers.
  thread_local catalog::Entry entry;
  if (Error err = catalog::ValueToEntry(value, entry)) return err;
  auto type = toIdentifierType(static_cast<int>(entry.address_type()));
  if (!type) return type.error();
  element.StorageID.clear();
  element.StorageNamespace.assign(ns);
  element.Identifier.assign(entry.address());
  element.IdentifierType = *type;
  return {};
}

Error MetaRangeToPath(const std::string& ns, const graveler::Value& value, block::ObjectPointer& element) {
  element.StorageID.clear();
  element.StorageNamespace.assign(ns);
  element.Identifier.assign(value.Identity);
  element.IdentifierType = block::IdentifierTypeRelative;
  return {};
}

std::shared_ptr<GravelerSSTablePresence> NewLevel(GravelerObjectType type, bool empty_is_present, ToPathFn to_path,
                                                  std::shared_ptr<::vexmor::sstable::BlockCache> cache,
                                                  std::shared_ptr<graveler::sstable::FS> fs, std::string prefix,
                                                  std::shared_ptr<Presence> next) {
  auto level = std::make_shared<GravelerSSTablePresence>();
  level->Type = std::move(type);
  level->RangeManager =
      graveler::sstable::NewSSTableRangeManager(std::move(cache), std::move(fs), block::HashAlgorithm::kSHA256, "");
  level->Presence = std::move(next);
  level->RangePathPrefix = std::move(prefix);
  level->ToPath = std::move(to_path);
  level->EmptyIsPresent = empty_is_present;
  return level;
}

}  // namespace

Result<block::IdentifierType> toIdentifierType(int address_type) {
  switch (address_type) {
    case 0: return block::IdentifierTypeUnknown;
    case 1: return block::IdentifierTypeRelative;
    case 2: return block::IdentifierTypeFull;
    default:
      return Fail(errors::WithCauses(fmt::format("{} {}", ErrUnknownSerializedAddressType.Message(), address_type),
                                     {ErrUnknownSerializedAddressType}));
  }
}

PresenceAnswer GravelerSSTablePresence::Has(const Context& ctx, const block::ObjectPointer& pointer) {
  if (pointer.Identifier.empty() && EmptyIsPresent) return {StatusPresent, {}};
  const std::string path = RangePathPrefix + pointer.Identifier;
  auto log = logging::FromContext(ctx);
  auto it = RangeManager->NewRangeIterator(ctx, pointer.StorageNamespace, path);
  if (!it) {
    if (errors::Is(it.error(), block::ErrDataNotFound)) {
      if (log.IsDebugging()) {
        log.WithFields({{"type", Type}, {"namespace", pointer.StorageNamespace}, {"identifier", path}})
            .Debug("SSTable not found");
      }
      return {StatusMissing, {}};
    }
    return {StatusError, it.error()};
  }
  auto& records = **it;
  struct Closer {
    graveler::committed::ValueIterator& it;
    ~Closer() { it.Close(); }
  } closer{records};
  block::ObjectPointer file = pointer;
  file.Identifier = path;
  graveler::Value value;  // decoded into anew for each record, reusing its buffers
  // Reads the next record into element, false at the end of the records or when one cannot be
  // read or decoded, which stop says.
  auto read = [&](block::ObjectPointer& element, Error& stop) {
    if (!records.Next()) {
      stop = records.Err();
      return false;
    }
    const graveler::committed::Record* record = records.Value();
    if (Error err = graveler::committed::UnmarshalValue(record->value, value)) {
      stop = errors::Wrapf(err, "unmarshal {} in {}", record->key, Describe(file));
      return false;
    }
    if (Error err = ToPath(pointer.StorageNamespace, value, element)) {
      stop = errors::Wrapf(err, "extract path from {} for {} in {}", record->key, Describe(value), Describe(file));
      return false;
    }
    return true;
  };
  // The elements of one file are asked about one after another, and the storage may share its
  // work between them (the local one looks names up in the directories it opened for the walk).
  const Context walk = block::WithLookupScope(ctx);
  // Records are read a batch ahead of the questions. Each question ends in a system call, after
  // which whatever the next step touches has left the processor's caches: reading and decoding one
  // record between two questions would meet its code and data cold every time, where a batch of
  // them runs warm. The next level is told to expect each element just before the question about
  // its predecessor, so that the system call covers the wait for what it makes ready (a cache
  // fetches its index entry). The elements keep their strings' buffers from batch to batch. A
  // record that cannot be read counts only after every element before it was found present.
  std::vector<block::ObjectPointer> elements(kReadAhead);
  Error stop;
  for (bool more = true; more;) {
    size_t count = 0;
    while (count < elements.size() && (more = read(elements[count], stop))) ++count;
    if (count > 0) Presence->Expect(elements[0]);
    for (size_t at = 0; at < count; ++at) {
      const block::ObjectPointer& element = elements[at];
      if (at + 1 < count) Presence->Expect(elements[at + 1]);
      PresenceAnswer answer = Presence->Has(walk, element);
      if (answer.status == StatusPresent) continue;
      if (answer.status == StatusMissing && log.IsDebugging()) {
        log.WithFields({{"type", Type},
                        {"r-namespace", pointer.StorageNamespace},
                        {"r-identifier", path},
                        {"namespace", element.StorageNamespace},
                        {"identifier", element.Identifier}})
            .Debug("Element not found");
      }
      return answer;
    }
  }
  if (stop) return {StatusError, stop};
  return {StatusPresent, {}};
}

std::shared_ptr<GravelerSSTablePresence> NewGravelerRangePresence(std::shared_ptr<::vexmor::sstable::BlockCache> cache,
                                                                  std::shared_ptr<graveler::sstable::FS> fs,
                                                                  std::string prefix, std::shared_ptr<Presence> next) {
  return NewLevel("range", false, RangeToPath, std::move(cache), std::move(fs), std::move(prefix), std::move(next));
}

std::shared_ptr<GravelerSSTablePresence> NewGravelerMetaRangePresence(
    std::shared_ptr<::vexmor::sstable::BlockCache> cache, std::shared_ptr<graveler::sstable::FS> fs, std::string prefix,
    std::shared_ptr<Presence> next) {
  return NewLevel("metarange", true, MetaRangeToPath, std::move(cache), std::move(fs), std::move(prefix),
                  std::move(next));
}

}  // namespace vexmor::mirroring::storage
