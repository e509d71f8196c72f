#pragma once
// Go's encoding/gob, as far as login-cookie sessions use it: a stream that holds one value built
// of maps, slices, strings, numbers, booleans, byte strings and interface values whose concrete
// types travel under the names they were registered with (gob.Register). Structs, complex numbers
// and types with their own encoders are refused.
//
// A stream is read as one run of bytes: top-level messages, and the interface values that carry
// their own type definitions inline, each announce a byte count that the decoder reads past but
// does not need (Go's own decoder ignores the count of an interface value too). Every count and
// length is checked against the bytes left before anything is allocated, nesting is bounded, and
// so is the number of type definitions; whatever does not fit is an error, never a partial value.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::gob {

// A stream that is cut short, holds impossible counts or type definitions, or values that do not
// fit the type they are decoded into.
inline const Error ErrMalformed = errors::New("gob: malformed stream");
// An interface value whose concrete type name is not registered.
inline const Error ErrNotRegistered = errors::New("gob: name not registered for interface");
// A well-formed stream that uses what this decoder leaves out (structs, complex numbers, ...).
inline const Error ErrUnsupported = errors::New("gob: unsupported type");
// Deeper nesting, more type definitions or a longer stream than the limits allow.
inline const Error ErrTooLarge = errors::New("gob: stream exceeds limits");

// What a Go variable holds, as far as the decoder needs to know it.
enum class Kind : uint8_t { Bool, Int, Uint, Float, Bytes, String, Interface, Slice, Map };

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  Kind kind = Kind::Interface;
  int bits = 64;       // Int, Uint, Float: the width of the Go type, for range checks
  TypePtr key{};       // Map
  TypePtr elem{};      // Slice, Map
  std::string name{};  // the name a named Go type gives its wire description ("Claims"); else empty
};

TypePtr BoolType();
TypePtr IntType(int bits = 64);
TypePtr UintType(int bits = 64);
TypePtr FloatType(int bits = 64);
TypePtr BytesType();
TypePtr StringType();
TypePtr InterfaceType();
TypePtr SliceOf(TypePtr elem);
TypePtr MapOf(TypePtr key, TypePtr elem, std::string name = "");

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value;
using List = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // in stream order; keys may repeat

// A decoded value. Values that came out of an interface carry the registered name of their
// concrete type in `type` ("string", "float64", "map[string]interface {}"); a nil interface has an
// empty type and no data. Integers keep their sign kind: Int as int64_t, Uint as uint64_t.
class Value {
 public:
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map>;

  Value() = default;
  Value(std::string type, Data data) : type(std::move(type)), data(std::move(data)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(data); }
  bool operator==(const Value&) const = default;

  std::string type{};
  Data data{};
};

// Registered concrete types by name. Every registry knows the names Go registers for its own
// basic types ("bool", "int", ..., "float64", "string", "[]uint8", "[]int", ..., "[]string");
// others are added with Register.
class Registry {
 public:
  Registry();
  // Fails on a name that is already registered, as gob.RegisterName panics.
  Error Register(std::string name, TypePtr type);
  // Null for an unknown name.
  const Type* Find(std::string_view name) const;
  TypePtr FindPtr(std::string_view name) const;

 private:
  std::map<std::string, TypePtr, std::less<>> types_;
};

// The registry of the process, filled once at start-up before any request is served; read-only
// afterwards, so concurrent readers need no lock.
Registry& DefaultRegistry();

struct Limits {
  size_t max_bytes = 1 << 16;  // the stream
  int max_depth = 32;          // nested maps, slices and interface values
  size_t max_types = 64;       // type definitions in one stream
};

// The one value of a stream, decoded into a variable of type `into` (what gob.Decoder.Decode does
// with a pointer to such a variable). Bytes after that value are an error.
Result<Value> Decode(std::string_view stream, const Type& into, const Registry& registry, const Limits& limits = {});

// A stream holding value as a variable of type `type`, readable by Go's gob.Decoder. Interface
// values must name registered types. Meant for tests and tools: the system never writes sessions.
Result<std::string> Encode(const Value& value, const TypePtr& type, const Registry& registry);

}  // namespace vexmor::gob
