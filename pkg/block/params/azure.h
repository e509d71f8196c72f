#pragma once
// Settings of the Azure Blob Storage adapter, filled from the "blockstore.azure" section.

#include <chrono>
#include <string>

namespace vexmor::block::params {

struct Azure {
  std::string StorageAccount;
  std::string StorageAccessKey;
  std::chrono::nanoseconds TryTimeout{0};
  std::chrono::nanoseconds PreSignedExpiry{0};
  bool DisablePreSigned = false;
  bool DisablePreSignedUI = false;
  std::string TestEndpointURL;
  std::string Domain;
};

}  // namespace vexmor::block::params
