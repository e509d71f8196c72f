#pragma once
// Requests of the Cosmos DB store without an account key carry a Microsoft Entra token instead,
// from the first of the platform's credentials that the environment names:
//   1. a service principal's secret: AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET;
//   2. workload identity: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE, the file
//      holding the assertion (read anew for every token, since the platform rotates it);
//   3. the host's managed identity (AZURE_CLIENT_ID picks a user-assigned one): the endpoint of
//      IDENTITY_ENDPOINT with IDENTITY_HEADER, else the instance metadata service (at
//      AZURE_POD_IDENTITY_AUTHORITY_HOST when set).
// Grants of 1 and 2 go to AZURE_AUTHORITY_HOST (default https://login.microsoftonline.com/; https,
// or http to this machine only) for the scope "<endpoint scheme and host>/.default". Tokens are
// reused until five minutes before they expire.

#include <memory>
#include <string_view>

#include "pkg/kv/cosmosdb/client.h"

namespace vexmor::kv::cosmosdb {

// An authorizer for requests to endpoint. Fails when the environment names no credential.
Result<Authorizer> DefaultCredentialAuthorizer(std::string_view endpoint, std::shared_ptr<httpclient::Doer> doer,
                                               std::shared_ptr<clock::Clock> clock);

}  // namespace vexmor::kv::cosmosdb
