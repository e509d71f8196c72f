#pragma once
// Storage types and the rules that turn a repository's storage namespace and an object identifier
// into a qualified key.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/block/url.h"
#include "platform/errors/errors.h"

namespace vexmor::block {

enum IdentifierType : int32_t {
  IdentifierTypeUnknown = 0,   // try the identifier as a full URI, else as a relative key
  IdentifierTypeRelative = 1,  // a key relative to the storage namespace
  IdentifierTypeFull = 2,      // a full URI
};

enum StorageType : int {
  StorageTypeMem = 0,
  StorageTypeLocal = 1,
  StorageTypeS3 = 2,
  StorageTypeGS = 3,
  StorageTypeAzure = 4,
};

// Name and URI scheme of a storage type. Any value outside the five is a programming error and
// ends the process with "unknown storage type".
std::string BlockstoreType(StorageType t);
std::string Scheme(StorageType t);

// A resolved object address.
class QualifiedKey {
 public:
  virtual ~QualifiedKey() = default;
  virtual std::string Format() const = 0;  // the full URI text of the key
  virtual std::string GetKey() const = 0;
  virtual std::string GetStorageNamespace() const = 0;
  virtual StorageType GetStorageType() const = 0;
};

using QualifiedKeyPtr = std::shared_ptr<const QualifiedKey>;

struct CommonQualifiedKey : QualifiedKey {
  block::StorageType StorageType = StorageTypeMem;
  std::string StorageNamespace;  // host and path of the namespace without the scheme
  std::string Key;
  std::string RawQuery;  // query of a full identifier without "?"; empty otherwise

  // Scheme, "://", the namespace joined with the key, and "?" with the query when there is one.
  std::string Format() const override;
  std::string GetKey() const override { return Key; }
  std::string GetStorageNamespace() const override { return StorageNamespace; }
  block::StorageType GetStorageType() const override { return StorageType; }
};

// Joins a namespace and a key: every leading and trailing "/" of the namespace is stripped; with
// nothing left, the key loses one leading "/"; otherwise namespace, "/", key (the key untouched).
std::string FormatPathWithNamespace(std::string_view storage_namespace, std::string_view key);

// The storage type of a parsed URL, by its scheme; other schemes fail with ErrInvalidAddress.
Result<StorageType> GetStorageType(const URL& url);
Error ValidateStorageType(const URL& url, StorageType expected);

// Resolves an identifier against a storage namespace by the identifier type. An identifier type
// outside the three is a programming error and ends the process.
Result<CommonQualifiedKey> DefaultResolveNamespace(std::string_view storage_namespace, std::string_view identifier,
                                                   IdentifierType type);

}  // namespace vexmor::block
