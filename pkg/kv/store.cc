/*
 * Renders a precondition and an entry as text, with key and value as byte lists so that
 * unprintable bytes stay visible.
 */
#include "pkg/kv/store.h"

#include "platform/text/text.h"

namespace vexmor::kv {

std::string_view String(Precond) { return "ConditionalExists"; }

std::string String(const Entry* entry) {
  if (entry == nullptr) return "Entry{nil}";
  std::string out = "Entry{";
  out.append(text::FormatByteList(entry->key));
  out.append(", ");
  out.append(text::FormatByteList(entry->value));
  out.push_back('}');
  return out;
}

}  // namespace vexmor::kv
