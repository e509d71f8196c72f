#pragma once
// Requests of the Cosmos DB store without an account key carry a Microsoft Entra token instead,
// from the platform's credentials found in the environment, in this order:
//   1. a service principal's secret: AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET;
//   2. workload identity: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE, the file
//      holding the assertion (read anew for every token, since the platform rotates it).
// Tokens come from AZURE_AUTHORITY_HOST (default https://login.microsoftonline.com/; https, or http
// to this machine only) for the scope "<endpoint scheme and host>/.default", and are reused until
// five minutes before they expire.

#include <memory>
#include <string_view>

#include "pkg/kv/cosmosdb/client.h"

namespace vexmor::kv::cosmosdb {

// An authorizer for requests to endpoint. Fails when the environment names no credential.
Result<Authorizer> DefaultCredentialAuthorizer(std::string_view endpoint, std::shared_ptr<httpclient::Doer> doer,
                                               std::shared_ptr<clock::Clock> clock);

}  // namespace vexmor::kv::cosmosdb
