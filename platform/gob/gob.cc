#include "platform/gob/gob.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vexmor::gob {
namespace {

// The type ids every stream knows without a definition.
enum WireId : int64_t {
  kWireBool = 1,
  kWireInt = 2,
  kWireUint = 3,
  kWireFloat = 4,
  kWireBytes = 5,
  kWireString = 6,
  kWireComplex = 7,
  kWireInterface = 8,
};
// Ids below this one are the package's own; a stream defines its types from here on.
constexpr int64_t kFirstUserId = 65;
// Go refuses longer concrete type names.
constexpr size_t kMaxTypeName = 1024;
// Room made ahead for the elements of a list or map: a count is only known to fit the bytes left,
// and lists nested in the first element of lists would otherwise each reserve that much at once.
constexpr uint64_t kMaxReserve = 256;

TypePtr Basic(Kind kind, int bits = 64) {
  auto t = std::make_shared<Type>();
  t->kind = kind;
  t->bits = bits;
  return t;
}

// The form of a type a stream defined; arrays are read so that a stream may define them, but no
// registered type decodes one.
struct WireType {
  enum class Form { Array, Slice, Map } form = Form::Slice;
  int64_t key = 0;
  int64_t elem = 0;
  int64_t len = 0;
};

class StreamReader {
 public:
  explicit StreamReader(std::string_view s) : s_(s) {}

  size_t Left() const { return s_.size() - at_; }

  Result<uint64_t> Uint() {
    if (at_ >= s_.size()) return Fail(errors::Wrap(ErrMalformed, "unexpected end"));
    const auto first = static_cast<uint8_t>(s_[at_++]);
    if (first < 0x80) return first;
    // The byte count, negated: 0xff for one byte, 0xf8 for eight.
    const size_t n = 256 - first;
    if (n > 8) return Fail(errors::Wrap(ErrMalformed, "unsigned integer out of range"));
    if (Left() < n) return Fail(errors::Wrap(ErrMalformed, "unexpected end"));
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s_[at_++]);
    return v;
  }

  Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    // Bit 0 says whether the rest is complemented, so the most negative value needs no case.
    const uint64_t rest = *u >> 1;
    return static_cast<int64_t>((*u & 1) != 0 ? ~rest : rest);
  }

  Result<double> Float() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    // Sent byte-reversed, so that the exponent goes first and trailing zero bytes drop off.
    return std::bit_cast<double>(__builtin_bswap64(*u));
  }

  // A count of things each at least `unit` bytes long, that the rest of the stream can hold.
  Result<uint64_t> Count(size_t unit) {
    auto n = Uint();
    if (!n) return Fail(n.error());
    if (*n > Left() / unit) return Fail(errors::Wrap(ErrMalformed, "count exceeds the stream"));
    return *n;
  }

  Result<std::string_view> Text() {
    auto n = Count(1);
    if (!n) return Fail(n.error());
    std::string_view out = s_.substr(at_, *n);
    at_ += *n;
    return out;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

#define GOB_TRY(var, expr)                              \
  auto var##_result = (expr);                           \
  if (!var##_result) return Fail(var##_result.error()); \
  auto var = *var##_result

// Reads a struct of the wire-type description: (field delta, value) pairs ended by a zero delta,
// each field handed to read_field with its number. Fields above max_field are malformed.
template <typename ReadField>
Error ReadStruct(StreamReader& r, int max_field, ReadField read_field) {
  int field = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return delta.error();
    if (*delta == 0) return {};
    if (*delta > static_cast<uint64_t>(max_field - field)) return errors::Wrap(ErrMalformed, "field out of range");
    field += static_cast<int>(*delta);
    if (Error err = read_field(field)) return err;
  }
}

class Decoder {
 public:
  Decoder(std::string_view stream, const Registry& registry, const Limits& limits)
      : r_(stream), registry_(registry), limits_(limits) {}

  Result<Value> Top(const Type& into) {
    if (auto len = r_.Count(1); !len) return Fail(len.error());
    GOB_TRY(id, TypeSequence());
    // A value that is not a struct travels as the only field of one: delta 0.
    GOB_TRY(delta, r_.Uint());
    if (delta != 0) return Fail(errors::Wrap(ErrMalformed, "non-zero delta for singleton"));
    if (Error err = Compatible(id, into, 0)) return Fail(err);
    GOB_TRY(value, Read(id, into, 0));
    if (r_.Left() != 0) return Fail(errors::Wrap(ErrMalformed, "bytes after the value"));
    return value;
  }

 private:
  // Type definitions up to the id of a value. After each definition comes the byte count of the
  // next message, or inside an interface value the count of what follows; neither is needed.
  Result<int64_t> TypeSequence() {
    for (;;) {
      GOB_TRY(id, r_.Int());
      if (id >= 0) return id;
      if (id == std::numeric_limits<int64_t>::min()) return Fail(errors::Wrap(ErrMalformed, "type id out of range"));
      if (Error err = Define(-id)) return Fail(err);
      if (auto len = r_.Count(1); !len) return Fail(len.error());
    }
  }

  Error Define(int64_t id) {
    if (id < kFirstUserId) return errors::Wrap(ErrMalformed, "definition of a predefined type id");
    if (types_.contains(id)) return errors::Wrap(ErrMalformed, "duplicate type");
    if (types_.size() >= limits_.max_types) return errors::Wrap(ErrTooLarge, "too many type definitions");
    WireType wire;
    int forms = 0;
    Error err = ReadStruct(r_, 6, [&](int field) -> Error {
      ++forms;
      switch (field) {
        case 0: wire.form = WireType::Form::Array; return ReadComposite(&wire.elem, &wire.len);
        case 1: wire.form = WireType::Form::Slice; return ReadComposite(&wire.elem, nullptr);
        case 3: wire.form = WireType::Form::Map; return ReadComposite(&wire.key, &wire.elem);
        default:  // structs and types with encoders of their own
          return errors::Wrap(ErrUnsupported, field == 2 ? "struct" : "custom encoder");
      }
    });
    if (err) return err;
    if (forms != 1) return errors::Wrap(ErrMalformed, "type definition without exactly one form");
    types_.emplace(id, wire);
    return {};
  }

  // arrayType {CommonType; Elem; Len}, sliceType {CommonType; Elem}, mapType {CommonType; Key; Elem}:
  // field 0 is the common part (name and id, not needed), fields 1 and 2 the two integers.
  Error ReadComposite(int64_t* first, int64_t* second) {
    return ReadStruct(r_, second != nullptr ? 2 : 1, [&](int field) -> Error {
      if (field == 0) {
        return ReadStruct(r_, 1, [&](int common) -> Error {
          if (common == 0) {
            auto name = r_.Text();
            return name ? Error() : name.error();
          }
          auto id = r_.Int();
          return id ? Error() : id.error();
        });
      }
      auto v = r_.Int();
      if (!v) return v.error();
      *(field == 1 ? first : second) = *v;
      return {};
    });
  }

  const WireType* Defined(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Whether a value of wire type id can be stored in a variable of type local, as Go's decoder
  // decides before it reads the value.
  Error Compatible(int64_t id, const Type& local, int depth) const {
    if (depth > limits_.max_depth) return errors::Wrap(ErrTooLarge, "type nesting too deep");
    auto mismatch = [&] { return errors::Wrap(ErrMalformed, "wire type does not match the local type"); };
    switch (local.kind) {
      case Kind::Bool: return id == kWireBool ? Error() : mismatch();
      case Kind::Int: return id == kWireInt ? Error() : mismatch();
      case Kind::Uint: return id == kWireUint ? Error() : mismatch();
      case Kind::Float: return id == kWireFloat ? Error() : mismatch();
      case Kind::Bytes: return id == kWireBytes ? Error() : mismatch();
      case Kind::String: return id == kWireString ? Error() : mismatch();
      case Kind::Interface: return id == kWireInterface ? Error() : mismatch();
      case Kind::Slice: {
        const WireType* w = Defined(id);
        if (w == nullptr || w->form != WireType::Form::Slice) return mismatch();
        return Compatible(w->elem, *local.elem, depth + 1);
      }
      case Kind::Map: {
        const WireType* w = Defined(id);
        if (w == nullptr || w->form != WireType::Form::Map) return mismatch();
        if (Error err = Compatible(w->key, *local.key, depth + 1)) return err;
        return Compatible(w->elem, *local.elem, depth + 1);
      }
    }
    return mismatch();
  }

  // A value of wire type id, already found compatible with local.
  Result<Value> Read(int64_t id, const Type& local, int depth) {
    if (depth > limits_.max_depth) return Fail(errors::Wrap(ErrTooLarge, "values nested too deep"));
    switch (local.kind) {
      case Kind::Bool: {
        GOB_TRY(v, r_.Uint());
        return Value("", v != 0);
      }
      case Kind::Int: {
        GOB_TRY(v, r_.Int());
        if (local.bits < 64) {
          const int64_t limit = int64_t{1} << (local.bits - 1);
          if (v < -limit || v >= limit) return Fail(errors::Wrap(ErrMalformed, "integer overflows its type"));
        }
        return Value("", v);
      }
      case Kind::Uint: {
        GOB_TRY(v, r_.Uint());
        if (local.bits < 64 && v >> local.bits != 0) {
          return Fail(errors::Wrap(ErrMalformed, "unsigned integer overflows its type"));
        }
        return Value("", v);
      }
      case Kind::Float: {
        GOB_TRY(v, r_.Float());
        if (local.bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
          return Fail(errors::Wrap(ErrMalformed, "float overflows float32"));
        }
        return Value("", v);
      }
      case Kind::Bytes: {
        GOB_TRY(v, r_.Text());
        return Value("", Bytes{std::string(v)});
      }
      case Kind::String: {
        GOB_TRY(v, r_.Text());
        return Value("", std::string(v));
      }
      case Kind::Interface: return Interface(depth);
      case Kind::Slice: {
        const WireType* w = Defined(id);
        if (w == nullptr) return Fail(errors::Wrap(ErrMalformed, "undefined type"));
        const int64_t elem = w->elem;
        GOB_TRY(n, r_.Count(1));
        List list;
        list.reserve(std::min<uint64_t>(n, kMaxReserve));
        for (uint64_t i = 0; i < n; ++i) {
          GOB_TRY(e, Read(elem, *local.elem, depth + 1));
          list.push_back(std::move(e));
        }
        return Value("", std::move(list));
      }
      case Kind::Map: {
        const WireType* w = Defined(id);
        if (w == nullptr) return Fail(errors::Wrap(ErrMalformed, "undefined type"));
        const int64_t key = w->key;
        const int64_t elem = w->elem;
        GOB_TRY(n, r_.Count(2));
        Map map;
        map.reserve(std::min<uint64_t>(n, kMaxReserve));
        for (uint64_t i = 0; i < n; ++i) {
          GOB_TRY(k, Read(key, *local.key, depth + 1));
          GOB_TRY(e, Read(elem, *local.elem, depth + 1));
          map.emplace_back(std::move(k), std::move(e));
        }
        return Value("", std::move(map));
      }
    }
    return Fail(errors::Wrap(ErrMalformed, "unknown kind"));
  }

  // The registered name of the concrete type, its definitions, its id, the byte count of the
  // value and the value itself, as if sent on its own.
  Result<Value> Interface(int depth) {
    GOB_TRY(name, r_.Text());
    if (name.empty()) return Value();
    if (name.size() > kMaxTypeName) return Fail(errors::Wrap(ErrMalformed, "type name too long"));
    const Type* concrete = registry_.Find(name);
    if (concrete == nullptr) return Fail(errors::Wrapf(ErrNotRegistered, "{:?}", std::string(name)));
    GOB_TRY(id, TypeSequence());
    if (auto len = r_.Count(1); !len) return Fail(len.error());
    GOB_TRY(delta, r_.Uint());
    if (delta != 0) return Fail(errors::Wrap(ErrMalformed, "non-zero delta for singleton"));
    if (Error err = Compatible(id, *concrete, depth + 1)) return Fail(err);
    GOB_TRY(value, Read(id, *concrete, depth + 1));
    value.type = std::string(name);
    return value;
  }

  StreamReader r_;
  const Registry& registry_;
  const Limits& limits_;
  std::map<int64_t, WireType> types_;
};

void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  const int n = 8 - std::countl_zero(v) / 8;
  out.push_back(static_cast<char>(256 - n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutInt(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  PutUint(out, v < 0 ? (~u << 1) | 1 : u << 1);
}

void PutText(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

class Encoder {
 public:
  explicit Encoder(const Registry& registry) : registry_(registry) {}

  Result<std::string> Top(const Value& value, const TypePtr& type) {
    std::vector<std::string> defs;
    GOB_TRY(id, WireIdOf(type, defs));
    std::string out;
    for (const auto& d : defs) PutText(out, d);
    std::string body;
    PutInt(body, id);
    PutUint(body, 0);
    if (Error err = Write(value, *type, body)) return Fail(err);
    PutText(out, body);
    return out;
  }

 private:
  // The id of type, defining it and the types it is built of into defs on first use.
  Result<int64_t> WireIdOf(const TypePtr& type, std::vector<std::string>& defs) {
    switch (type->kind) {
      case Kind::Bool: return kWireBool;
      case Kind::Int: return kWireInt;
      case Kind::Uint: return kWireUint;
      case Kind::Float: return kWireFloat;
      case Kind::Bytes: return kWireBytes;
      case Kind::String: return kWireString;
      case Kind::Interface: return kWireInterface;
      case Kind::Slice:
      case Kind::Map: break;
    }
    if (auto it = ids_.find(type.get()); it != ids_.end()) return it->second;
    int64_t key = 0;
    if (type->kind == Kind::Map) {
      GOB_TRY(k, WireIdOf(type->key, defs));
      key = k;
    }
    GOB_TRY(elem, WireIdOf(type->elem, defs));
    const int64_t id = next_id_++;
    ids_.emplace(type.get(), id);
    std::string def;
    PutInt(def, -id);
    PutUint(def, type->kind == Kind::Map ? 4 : 2);  // wireType.MapT is field 3, SliceT field 1
    PutUint(def, 1);                                // CommonType
    if (!type->name.empty()) {
      PutUint(def, 1);
      PutText(def, type->name);
      PutUint(def, 1);
    } else {
      PutUint(def, 2);
    }
    PutInt(def, id);
    PutUint(def, 0);
    if (type->kind == Kind::Map) {
      PutUint(def, 1);
      PutInt(def, key);
    }
    PutUint(def, 1);
    PutInt(def, elem);
    PutUint(def, 0);  // end of the slice or map type
    PutUint(def, 0);  // end of wireType
    defs.push_back(std::move(def));
    return id;
  }

  Error Write(const Value& value, const Type& type, std::string& out) {
    auto mismatch = [] { return errors::Wrap(ErrMalformed, "value does not match its type"); };
    const auto& d = value.data;
    switch (type.kind) {
      case Kind::Bool:
        if (!std::holds_alternative<bool>(d)) return mismatch();
        PutUint(out, std::get<bool>(d) ? 1 : 0);
        return {};
      case Kind::Int:
        if (!std::holds_alternative<int64_t>(d)) return mismatch();
        PutInt(out, std::get<int64_t>(d));
        return {};
      case Kind::Uint:
        if (!std::holds_alternative<uint64_t>(d)) return mismatch();
        PutUint(out, std::get<uint64_t>(d));
        return {};
      case Kind::Float:
        if (!std::holds_alternative<double>(d)) return mismatch();
        PutUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(std::get<double>(d))));
        return {};
      case Kind::Bytes:
        if (!std::holds_alternative<Bytes>(d)) return mismatch();
        PutText(out, std::get<Bytes>(d).data);
        return {};
      case Kind::String:
        if (!std::holds_alternative<std::string>(d)) return mismatch();
        PutText(out, std::get<std::string>(d));
        return {};
      case Kind::Interface: return WriteInterface(value, out);
      case Kind::Slice: {
        if (!std::holds_alternative<List>(d)) return mismatch();
        const auto& list = std::get<List>(d);
        PutUint(out, list.size());
        for (const auto& e : list) {
          if (Error err = Write(e, *type.elem, out)) return err;
        }
        return {};
      }
      case Kind::Map: {
        if (!std::holds_alternative<Map>(d)) return mismatch();
        const auto& map = std::get<Map>(d);
        PutUint(out, map.size());
        for (const auto& [k, e] : map) {
          if (Error err = Write(k, *type.key, out)) return err;
          if (Error err = Write(e, *type.elem, out)) return err;
        }
        return {};
      }
    }
    return mismatch();
  }

  // Name, the definitions of types not sent before (each followed by the count of what follows
  // it), the id, the count of the value and the value: what Go's decoder reads.
  Error WriteInterface(const Value& value, std::string& out) {
    if (value.IsNil()) {
      PutUint(out, 0);
      return {};
    }
    TypePtr concrete = registry_.FindPtr(value.type);
    if (concrete == nullptr) return errors::Wrapf(ErrNotRegistered, "{:?}", value.type);
    PutText(out, value.type);
    std::vector<std::string> defs;
    auto id = WireIdOf(concrete, defs);
    if (!id) return id.error();
    std::string inner;
    PutUint(inner, 0);
    if (Error err = Write(value, *concrete, inner)) return err;
    std::string tail;
    PutInt(tail, *id);
    PutText(tail, inner);
    for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
      std::string def = *it;
      PutUint(def, tail.size());
      tail = def + tail;
    }
    out += tail;
    return {};
  }

  const Registry& registry_;
  std::map<const Type*, int64_t> ids_;
  int64_t next_id_ = kFirstUserId;
};

#undef GOB_TRY

}  // namespace

TypePtr BoolType() {
  static const TypePtr t = Basic(Kind::Bool);
  return t;
}
TypePtr IntType(int bits) {
  static const TypePtr t64 = Basic(Kind::Int);
  return bits == 64 ? t64 : Basic(Kind::Int, bits);
}
TypePtr UintType(int bits) {
  static const TypePtr t64 = Basic(Kind::Uint);
  return bits == 64 ? t64 : Basic(Kind::Uint, bits);
}
TypePtr FloatType(int bits) {
  static const TypePtr t64 = Basic(Kind::Float);
  return bits == 64 ? t64 : Basic(Kind::Float, bits);
}
TypePtr BytesType() {
  static const TypePtr t = Basic(Kind::Bytes);
  return t;
}
TypePtr StringType() {
  static const TypePtr t = Basic(Kind::String);
  return t;
}
TypePtr InterfaceType() {
  static const TypePtr t = Basic(Kind::Interface);
  return t;
}
TypePtr SliceOf(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Slice;
  t->elem = std::move(elem);
  return t;
}
TypePtr MapOf(TypePtr key, TypePtr elem, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Map;
  t->key = std::move(key);
  t->elem = std::move(elem);
  t->name = std::move(name);
  return t;
}

Registry::Registry() {
  const std::vector<std::pair<std::string, TypePtr>> basics = {
      {"bool", BoolType()},       {"int", IntType()},       {"int8", IntType(8)},     {"int16", IntType(16)},
      {"int32", IntType(32)},     {"int64", IntType()},     {"uint", UintType()},     {"uint8", UintType(8)},
      {"uint16", UintType(16)},   {"uint32", UintType(32)}, {"uint64", UintType()},   {"uintptr", UintType()},
      {"float32", FloatType(32)}, {"float64", FloatType()}, {"string", StringType()}, {"[]uint8", BytesType()},
  };
  for (const auto& [name, type] : basics) {
    types_.emplace(name, type);
    // []uint8 is the byte string, registered above; no other slice has a name of that form.
    if (name != "uint8" && name != "[]uint8") types_.emplace("[]" + name, SliceOf(type));
  }
}

Error Registry::Register(std::string name, TypePtr type) {
  if (name.empty() || type == nullptr) return errors::New("gob: registering an empty name or no type");
  if (types_.contains(name)) return errors::New(fmt::format("gob: registering duplicate names for {:?}", name));
  types_.emplace(std::move(name), std::move(type));
  return {};
}

const Type* Registry::Find(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second.get();
}

TypePtr Registry::FindPtr(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

Result<Value> Decode(std::string_view stream, const Type& into, const Registry& registry, const Limits& limits) {
  if (stream.size() > limits.max_bytes) return Fail(errors::Wrap(ErrTooLarge, "stream too long"));
  return Decoder(stream, registry, limits).Top(into);
}

Result<std::string> Encode(const Value& value, const TypePtr& type, const Registry& registry) {
  return Encoder(registry).Top(value, type);
}

}  // namespace vexmor::gob
