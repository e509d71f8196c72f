#pragma once
// What the adapter's tests share: a client of the program's fake GCS server, a fresh namespace
// per fixture, and readers of the adapter's metrics for one storage id.

#include <string>

#include <gtest/gtest.h>

#include "pkg/block/gs/adapter.h"

namespace vexmor::block::gs::testsupport {

inline constexpr const char* kBucket = "vexmor-test";

// A client of the fake server, its service account signing URLs, with 256 KiB upload chunks so
// that modest objects take the resumable path.
ClientPtr MakeClient();
// "gs://vexmor-test/<unique>", a namespace no other test touches.
std::string FreshNamespace();
// The fake server's service-account key JSON and address.
std::string CredentialsJSON();
std::string Endpoint();

// A stream of n bytes that then fails with "disk on fire".
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t n) : left_(n) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  size_t left_;
};

class GSTest : public ::testing::Test {
 protected:
  GSTest();

  ObjectPointer Obj(const std::string& identifier) const {
    return ObjectPointer{storage_id_, namespace_, identifier, IdentifierTypeRelative};
  }
  void PutString(const ObjectPointer& obj, const std::string& data);
  static Result<std::string> Slurp(Result<ReaderPtr> stream);
  // Observations of operation with the error label, under this fixture's storage id.
  uint64_t Count(const std::string& operation, const std::string& error) const;
  // Sum of the sizes observed for operation under this fixture's storage id.
  double SizeSum(const std::string& operation) const;
  // Names of every object of the namespace, relative to it, in order.
  std::vector<std::string> ListNames();

  Context ctx_ = context::Background();
  ClientPtr client_;
  std::shared_ptr<Adapter> adapter_;
  std::string namespace_;
  std::string storage_id_;
};

}  // namespace vexmor::block::gs::testsupport
