/*
 * Builds the Parquet message text that describes one checkpoint row. Local macros supply the
 * repeated map, list and row tracking fragments, and adjacent string literals join them with the
 * raw text into one constant. The row has one optional group per action kind, so it can fill one
 * group and leave the others null. The macros are undefined at the end, which keeps their names
 * out of later code.
 */
#include "deltorn/checkpoint/action_marshaller.h"

namespace deltorn::checkpoint {

// The user writes the repetition word in front and the leading space here separates it: required
// followed by DELTORN_MAP("partitionValues") reads "required group partitionValues (MAP)". The key
// is required but the value is optional, so a map can hold a key with a null value.
#define DELTORN_MAP(name) \
  " group " name          \
  " (MAP) { repeated group key_value { required binary key (STRING); optional binary value (STRING); } }\n"
// Elements are optional, so a list can hold nulls. The lists below are optional too, so an absent
// list stays distinct from an empty one.
#define DELTORN_LIST(name) " group " name " (LIST) { repeated group list { optional binary element (STRING); } }\n"
// The deletion vector and row ids of a data file, typed as other Delta writers write them.
#define DELTORN_ROW_TRACKING                         \
  "    optional group deletionVector {\n"            \
  "      required binary storageType (STRING);\n"    \
  "      required binary pathOrInlineDv (STRING);\n" \
  "      optional int32 offset;\n"                   \
  "      required int32 sizeInBytes;\n"              \
  "      required int64 cardinality;\n"              \
  "    }\n"                                          \
  "    optional int64 baseRowId;\n"                  \
  "    optional int64 defaultRowCommitVersion;\n"

// A required field binds only when its enclosing group is present: a row that fills just txn needs
// no add.path, while a row with add must have path, size, partitionValues, modificationTime and
// dataChange. The joined literal has static lifetime, so the view stays valid.
const std::string_view kSingleActionSchema = R"(
message SingleAction {
  optional group txn {
    optional binary appId (STRING);
    required int64 version;
    optional int64 lastUpdated;
  }
  optional group add {
    required binary path (STRING);
    required int64 size;
    required)" DELTORN_MAP("partitionValues") R"(
    required int64 modificationTime;
    required boolean dataChange;
    optional binary stats (STRING);
    optional)" DELTORN_MAP("tags") DELTORN_ROW_TRACKING R"(
  }
  optional group remove {
    required binary path (STRING);
    required int64 deletionTimestamp;
    required boolean dataChange;
    required boolean extendedFileMetadata;
    optional)" DELTORN_MAP("partitionValues") R"(
    optional int64 size;
    optional)" DELTORN_MAP("tags") DELTORN_ROW_TRACKING R"(
  }
  optional group metaData {
    optional binary id (STRING);
    optional binary name (STRING);
    optional binary description (STRING);
    required group format {
      optional binary provider (STRING);
      optional)" DELTORN_MAP("options") R"(
    }
    optional binary schemaString (STRING);
    optional)" DELTORN_LIST("partitionColumns") R"(
    optional)" DELTORN_MAP("configuration") R"(
    optional int64 createdTime;
  }
  optional group protocol {
    required int32 minReaderVersion;
    required int32 minWriterVersion;
    optional)" DELTORN_LIST("readerFeatures") R"(
    optional)" DELTORN_LIST("writerFeatures") R"(
  }
  optional group cdc {
    required binary path (STRING);
    required)" DELTORN_MAP("partitionValues") R"(
    required int64 size;
    optional)" DELTORN_MAP("tags") R"(
  }
  optional group commitInfo {
    optional int64 version;
    optional int64 timestamp;
    optional binary userId (STRING);
    optional binary userName (STRING);
    optional binary operation (STRING);
    optional)" DELTORN_MAP("operationParameters") R"(
    optional group job {
      optional binary jobId (STRING);
      optional binary jobName (STRING);
      optional binary runId (STRING);
      optional binary jobOwnerId (STRING);
      optional binary triggerType (STRING);
    }
    optional group notebook {
      optional binary notebookId (STRING);
    }
    optional binary clusterId (STRING);
    optional int64 readVersion;
    optional binary isolationLevel (STRING);
    optional boolean isBlindAppend;
    optional)" DELTORN_MAP("operationMetrics") R"(
    optional binary userMetadata (STRING);
    optional binary engineInfo (STRING);
  }
}
)";

#undef DELTORN_MAP
#undef DELTORN_LIST
#undef DELTORN_ROW_TRACKING

}  // namespace deltorn::checkpoint
