/*
 * Builds error nodes and searches the tree that their causes form. Each non-empty result comes
 * from ErrorAccess::Make, which allocates a fresh node, so two errors with the same text still
 * have different identities. Message and Causes read that node, and Is descends through Causes.
 */
#include "platform/errors/errors.h"

namespace vexmor {

namespace {
// Message returns a reference, so the empty error, which has no node, needs a string that outlives
// the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

namespace errors {

Error New(std::string message) { return ErrorAccess::Make(std::move(message), {}, typeid(void), nullptr); }

Error WithCauses(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return ErrorAccess::Make(std::move(message), std::move(causes), typeid(void), nullptr);
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return ErrorAccess::Make(std::move(message), {cause}, typeid(void), nullptr);
}

Error Join(std::vector<Error> errs) {
  // Filtering comes before the emptiness test, so joining two empty errors gives the empty error,
  // not one with blank text.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  std::string message;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) message += '\n';
    message += errs[i].Message();
  }
  return ErrorAccess::Make(std::move(message), std::move(errs), typeid(void), nullptr);
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty one never matches a real one.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string Text(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

}  // namespace errors
}  // namespace vexmor
