#pragma once
// Checkpoint files of a table's log in its blob storage: the Parquet checkpoint reader and writer
// of deltorn/checkpoint over the bucket of the log directory, as the table handle, its snapshots
// and its transactions use them.

#include <string>

#include "deltorn/checkpoint/log_access.h"
#include "deltorn/checkpoint_reader.h"
#include "deltorn/snapshot.h"

namespace deltorn::blob {
class URLMux;
}

namespace deltorn {

// Opens the bucket of a log directory URL through mux (the default mux when null). The mux must
// outlive what is opened with it.
checkpoint::BucketOpener CheckpointBucketOpener(blob::URLMux* mux);

// Reads the checkpoint files of the log directory at log_path.
Result<CheckpointReaderPtr> newCheckpointReader(const std::string& log_path, blob::URLMux* mux);

// Writes the checkpoint of snapshot into the log directory at log_path (opened through mux), then
// "_last_checkpoint" through store.
Error writeCheckpoint(const std::string& log_path, store::Store& store, snapshotImp& snapshot, blob::URLMux* mux);

}  // namespace deltorn
