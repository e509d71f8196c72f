/*
 * Checks text against a fixed table of operation names and turns a match into a Name. ParseName
 * and Name::IsValid share the one lookup, so they can't disagree about which texts are valid. A
 * failed parse returns an error that still carries ErrInvalidName as its cause.
 */
#include "deltorn/op/op.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace deltorn::op {

namespace {
// A name constant in the header is accepted only once it is listed here. The size must equal the
// number of entries: a spare slot would hold an empty view, and the empty text would then pass as
// valid.
constexpr std::array<std::string_view, 17> kNames = {kWrite,
                                                     kStreamingUpdate,
                                                     kDelete,
                                                     kTruncate,
                                                     kConvert,
                                                     kMerge,
                                                     kUpdate,
                                                     kCreateTable,
                                                     kReplaceTable,
                                                     kSetTableProperties,
                                                     kUnsetTableProperties,
                                                     kAddColumns,
                                                     kChangeColumn,
                                                     kReplaceColumns,
                                                     kUpgradeProtocol,
                                                     kUpgradeSchema,
                                                     kManualUpdate};

bool Known(std::string_view text) { return std::ranges::find(kNames, text) != kNames.end(); }
}  // namespace

bool Name::IsValid() const { return Known(text_); }

vexmor::Result<Name> ParseName(std::string_view text) {
  if (!Known(text))  // "%s is %w": the base sits inside the text rather than after a colon.
    return vexmor::Fail(
        vexmor::errors::WithCauses(fmt::format("{} is {}", text, ErrInvalidName.Message()), {ErrInvalidName}));
  return Name(std::string(text));
}

}  // namespace deltorn::op
