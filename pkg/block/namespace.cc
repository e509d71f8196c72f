/*
 * Turns a storage namespace and an object identifier into a qualified key, and a qualified key
 * back into URI text. DefaultResolveNamespace picks a resolver by identifier type; the resolver
 * parses the URI, maps its scheme to a storage type and splits the rest into namespace and key.
 * Bad addresses come back as errors, whereas enum values outside the known set end the process
 * through Panic.
 */
#include "pkg/block/namespace.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/block/errors.h"

namespace vexmor::block {

void Panic(std::string_view message) {
  // The precision argument bounds the read, since a string_view need not end in a null byte.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::string BlockstoreType(StorageType t) {
  switch (t) {
    case StorageTypeMem: return "mem";
    case StorageTypeLocal: return "local";
    case StorageTypeS3: return "s3";
    case StorageTypeGS: return "gs";
    case StorageTypeAzure: return "azure";
  }
  // Reached only by a value cast from outside the enum, as every enumerator returns above.
  Panic("unknown storage type");
}

std::string Scheme(StorageType t) {
  switch (t) {
    case StorageTypeMem: return "mem";
    case StorageTypeLocal: return "local";
    case StorageTypeS3: return "s3";
    case StorageTypeGS: return "gs";
    // Differs from the type name "azure": Azure addresses are web URLs, and one given as http is
    // formatted as https.
    case StorageTypeAzure: return "https";
  }
  Panic("unknown storage type");
}

std::string FormatPathWithNamespace(std::string_view storage_namespace, std::string_view key) {
  while (storage_namespace.starts_with('/')) storage_namespace.remove_prefix(1);
  while (storage_namespace.ends_with('/')) storage_namespace.remove_suffix(1);
  // Without this case an empty namespace would put a "/" before the key: "//" and "/x" give "x",
  // not "//x".
  if (storage_namespace.empty()) {
    if (key.starts_with('/')) key.remove_prefix(1);
    return std::string(key);
  }
  return fmt::format("{}/{}", storage_namespace, key);
}

std::string CommonQualifiedKey::Format() const {
  std::string out = Scheme(StorageType) + "://" + FormatPathWithNamespace(StorageNamespace, Key);
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Result<StorageType> GetStorageType(const URL& url) {
  const std::string& s = url.scheme;
  if (s == "mem" || s == "memory") return StorageTypeMem;
  if (s == "local") return StorageTypeLocal;
  if (s == "s3") return StorageTypeS3;
  if (s == "gs") return StorageTypeGS;
  if (s == "http" || s == "https") return StorageTypeAzure;
  return Fail(errors::Wrapf(ErrInvalidAddress, "invalid storage scheme {}", s));
}

Error ValidateStorageType(const URL& url, StorageType expected) {
  auto t = GetStorageType(url);
  if (!t) return t.error();
  if (*t != expected) return errors::Wrapf(ErrInvalidAddress, "expected storage type {}", Scheme(expected));
  return {};
}

namespace {

Result<CommonQualifiedKey> ResolveRelative(std::string_view storage_namespace, std::string_view identifier) {
  auto url = ParseURI(storage_namespace);
  // Wraps ErrInvalidAddress instead of the parser's error, so callers can test for a bad namespace
  // by that one sentinel.
  if (!url) return Fail(errors::Wrapf(ErrInvalidAddress, "default namespace {}", storage_namespace));
  auto type = GetStorageType(*url);
  if (!type) return Fail(errors::Wrapf(type.error(), "no storage type for {}", url->String()));
  CommonQualifiedKey key;
  key.StorageType = *type;
  key.StorageNamespace = url->host + url->PathAsAddressed();
  if (key.StorageNamespace.ends_with('/')) key.StorageNamespace.pop_back();
  key.Key = std::string(identifier);
  return key;
}

Result<CommonQualifiedKey> ResolveFull(std::string_view identifier) {
  auto url = ParseURI(identifier);
  if (!url) return Fail(errors::Wrap(url.error(), "could not parse URI"));
  auto type = GetStorageType(*url);
  if (!type) return Fail(type.error());
  CommonQualifiedKey key;
  key.StorageType = *type;
  key.StorageNamespace = url->host;
  key.Key = url->PathAsAddressed();
  if (key.Key.starts_with('/')) key.Key.erase(0, 1);
  key.RawQuery = url->raw_query;
  return key;
}

}  // namespace

Result<CommonQualifiedKey> DefaultResolveNamespace(std::string_view storage_namespace, std::string_view identifier,
                                                   IdentifierType type) {
  switch (type) {
    case IdentifierTypeRelative: return ResolveRelative(storage_namespace, identifier);
    case IdentifierTypeFull: return ResolveFull(identifier);
    case IdentifierTypeUnknown: {
      auto full = ResolveFull(identifier);
      if (full) return full;
      return ResolveRelative(storage_namespace, identifier);
    }
  }
  Panic(fmt::format("unknown identifier type: {}", static_cast<int32_t>(type)));
}

}  // namespace vexmor::block
