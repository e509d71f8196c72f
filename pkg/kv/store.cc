#include "pkg/kv/store.h"

namespace vexmor::kv {

std::string_view String(Precond) { return "ConditionalExists"; }

namespace {

void AppendBytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
}

}  // namespace

std::string String(const Entry* entry) {
  if (entry == nullptr) return "Entry{nil}";
  std::string out = "Entry{";
  AppendBytes(out, entry->key);
  out.append(", ");
  AppendBytes(out, entry->value);
  out.push_back('}');
  return out;
}

}  // namespace vexmor::kv
