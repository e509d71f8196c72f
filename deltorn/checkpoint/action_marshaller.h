#pragma once
// The rows of checkpoint files: the schema that checkpoints are written with, one action as one
// row, and a row of any Delta writer's checkpoint back to an action. Files keep their deletion
// vectors, row ids and null partition values; the reader accepts more columns than the writer
// writes (stats of removes and domain metadata).

#include <string_view>

#include "deltorn/action/action.h"
#include "platform/errors/errors.h"
#include "platform/parquet/row.h"

namespace deltorn::checkpoint {

using vexmor::Error;

// The schema-definition text of the message "SingleAction" (it begins with a line feed).
extern const std::string_view kSingleActionSchema;

// Writes the first present member of action (txn, add, remove, metaData, protocol, cdc,
// commitInfo, domainMetadata) as a group of that name into an empty row; an action without
// members gives an empty row. Never fails: the Parquet writer checks the row against the schema.
Error MarshalParquet(const action::SingleAction& action, vexmor::parquet::Row* row);

// Fills an empty action from the first group of the row in the order above; a row without any
// leaves it empty. A field of another type, a null map value (other than a partition value) or list
// element, or a metaData group without format fails with the Parquet field error.
Error UnmarshalParquet(action::SingleAction* action, const vexmor::parquet::Row& row);
// As above, moving the row's strings into the action rather than copying them.
Error UnmarshalParquet(action::SingleAction* action, vexmor::parquet::Row&& row);

}  // namespace deltorn::checkpoint
