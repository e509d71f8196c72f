#pragma once
// Settings of the Google Cloud Storage adapter, filled from the "blockstore.gs" section.

#include <chrono>
#include <optional>
#include <string>

namespace vexmor::block::params {

struct GS {
  std::string CredentialsFile;
  std::string CredentialsJSON;
  std::chrono::nanoseconds PreSignedExpiry{0};
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  std::optional<std::string> ServerSideEncryptionCustomerSupplied;  // key bytes
  std::string ServerSideEncryptionKmsKeyID;
  std::string DataCredentialsFile;
  std::string DataCredentialsJSON;
};

}  // namespace vexmor::block::params
