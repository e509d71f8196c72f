#include "pkg/ident/ident.h"

namespace vexmor::ident {
namespace {

enum Tag : char { kBytes = 0, kString = 1, kInt64 = 2, kStringSlice = 3, kStringMap = 4, kIdentifiable = 5 };

// A hash accepts every write; its result carries nothing to act on.
void Put(block::Hasher& h, std::string_view bytes) { (void)h.Update(bytes); }
void PutTag(block::Hasher& h, Tag t) { Put(h, std::string_view(reinterpret_cast<const char*>(&t), 1)); }

}  // namespace

void MarshalInt64(block::Hasher& h, int64_t v) {
  PutTag(h, kInt64);
  Put(h, "\x08");
  char be[8];
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(u >> (56 - 8 * i));
  Put(h, std::string_view(be, 8));
}

void MarshalBytes(block::Hasher& h, std::string_view bytes) {
  PutTag(h, kBytes);
  MarshalInt64(h, static_cast<int64_t>(bytes.size()));
  Put(h, bytes);
}

void MarshalString(block::Hasher& h, std::string_view s) {
  PutTag(h, kString);
  MarshalInt64(h, static_cast<int64_t>(s.size()));
  Put(h, s);
}

void MarshalStringSlice(block::Hasher& h, const std::vector<std::string>& v) {
  PutTag(h, kStringSlice);
  MarshalInt64(h, static_cast<int64_t>(v.size()));
  for (const auto& s : v) MarshalString(h, s);
}

void MarshalStringMap(block::Hasher& h, const std::map<std::string, std::string>& m) {
  PutTag(h, kStringMap);
  MarshalInt64(h, static_cast<int64_t>(m.size()));
  // std::string orders by unsigned bytes, so the map's own order is the byte order.
  for (const auto& [k, v] : m) {
    MarshalString(h, k);
    MarshalString(h, v);
  }
}

void MarshalIdentifiable(block::Hasher& h, const Identifiable& v) {
  PutTag(h, kIdentifiable);
  MarshalBytes(h, v.Identity());
}

AddressWriter& AddressWriter::MarshalBytes(std::string_view bytes) {
  ident::MarshalBytes(hash_, bytes);
  return *this;
}
AddressWriter& AddressWriter::MarshalString(std::string_view s) {
  ident::MarshalString(hash_, s);
  return *this;
}
AddressWriter& AddressWriter::MarshalStringOpt(std::string_view s) {
  if (!s.empty()) ident::MarshalString(hash_, s);
  return *this;
}
AddressWriter& AddressWriter::MarshalInt64(int64_t v) {
  ident::MarshalInt64(hash_, v);
  return *this;
}
AddressWriter& AddressWriter::MarshalStringSlice(const std::vector<std::string>& v) {
  ident::MarshalStringSlice(hash_, v);
  return *this;
}
AddressWriter& AddressWriter::MarshalStringMap(const std::map<std::string, std::string>& m) {
  ident::MarshalStringMap(hash_, m);
  return *this;
}
AddressWriter& AddressWriter::MarshalIdentifiable(const Identifiable& v) {
  ident::MarshalIdentifiable(hash_, v);
  return *this;
}

}  // namespace vexmor::ident
