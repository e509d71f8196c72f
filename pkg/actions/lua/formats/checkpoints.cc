#include "pkg/actions/lua/formats/checkpoints.h"

#include "deltorn/errno/errno.h"

namespace vexmor::actions::lua::formats {
namespace {

// Until the Parquet checkpoint reader is joined to the log library, a table whose log starts at a
// checkpoint cannot be read.
class NoCheckpoints final : public deltorn::CheckpointReader {
 public:
  Result<deltorn::CheckpointActionIter> Read(const std::string& name) override {
    return Fail(errors::Errorf("cannot read checkpoint {}: no checkpoint reader", name));
  }
};

}  // namespace

const deltorn::CheckpointIO& CheckpointsIO() {
  static const deltorn::CheckpointIO io{
      .NewReader = [](const std::string&, deltorn::blob::URLMux*) -> Result<deltorn::CheckpointReaderPtr> {
        return std::make_shared<NoCheckpoints>();
      },
      .Write = nullptr,
  };
  return io;
}

}  // namespace vexmor::actions::lua::formats
