/*
 * Copies a mirror's identity and source fields into a map under the marker keys, leaving out
 * Status, DestinationRegion and CreationDate.
 */
#include "services/repoman/model/model.h"

namespace vexmor::repoman::model {

std::map<std::string, std::string> Mirror::GetMetadata() const {
  return {
      {kMirrorMarker, "true"},
      {kMirrorIDMarker, ID},
      {kMirrorNameMarker, Name},
      {kMirrorSourceRegionMarker, SourceRegion},
      {kMirrorSourceRepositoryMarker, SourceRepository},
      {kMirrorStorageNamespaceMarker, StorageNamespace},
  };
}

}  // namespace vexmor::repoman::model
