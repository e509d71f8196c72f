#pragma once
// Errors are values: an Error is a message, an identity and the errors it wraps. Package-level error
// values are made once with errors::New and tested by identity with errors::Is through any depth of
// wrapping; typed errors carry a payload found with errors::As<T>.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vexmor {

class [[nodiscard]] Error {
 public:
  // The empty error ("no error"), as a Go nil error. False in a boolean test.
  Error() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // The full text, wrapped causes included ("create validator: build block adapter: <cause>").
  // Empty for the empty error.
  const std::string& Message() const;
  // The errors this one wraps directly: one for a wrap, several for a join.
  const std::vector<Error>& Causes() const;

  // Same identity: this error was made by the same New/Wrap call (copies share identity).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::type_index payload_type = typeid(void);
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;

  friend struct ErrorAccess;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

struct ErrorAccess;

namespace errors {

// A new error with its own identity.
Error New(std::string message);

// An error with its own identity and message that also wraps the given causes, so Is finds them
// (Go's fmt.Errorf with %w where the verb is not at the end, or an error that must also match
// another error's identity).
Error WithCauses(std::string message, std::vector<Error> causes);

// "<context>: <cause>" wrapping cause. Wrapping the empty error gives the empty error.
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A new error whose message is formatted; it wraps nothing.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// Joins several errors: the message is their messages separated by newlines; each is a cause.
// Empty errors are dropped; joining none gives the empty error.
Error Join(std::vector<Error> errs);

// Whether target is err or any error that err wraps, directly or deeply.
bool Is(const Error& err, const Error& target);

// A typed error: message plus a payload of type T that As<T> finds.
template <typename T>
Error Typed(std::string message, T payload, std::vector<Error> causes = {});

// The payload of the first error of type T in err's chain (depth first), or null.
template <typename T>
const T* As(const Error& err);

// Message of an error or "<nil>" for the empty error, as Go prints a nil error with %v.
std::string Text(const Error& err);

}  // namespace errors

struct ErrorAccess {
  static Error Make(std::string message, std::vector<Error> causes, std::type_index type,
                    std::shared_ptr<const void> payload) {
    auto impl = std::make_shared<Error::Impl>();
    impl->message = std::move(message);
    impl->causes = std::move(causes);
    impl->payload_type = type;
    impl->payload = std::move(payload);
    return Error(std::move(impl));
  }
  static const Error::Impl* Get(const Error& e) { return e.impl_.get(); }
  static const void* Payload(const Error& e, std::type_index type) {
    const auto* impl = e.impl_.get();
    return impl != nullptr && impl->payload_type == type ? impl->payload.get() : nullptr;
  }
};

namespace errors {

template <typename T>
Error Typed(std::string message, T payload, std::vector<Error> causes) {
  return ErrorAccess::Make(std::move(message), std::move(causes), typeid(T),
                           std::make_shared<const T>(std::move(payload)));
}

template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = ErrorAccess::Payload(err, typeid(T))) return static_cast<const T*>(p);
  for (const auto& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

}  // namespace errors
}  // namespace vexmor

template <>
struct fmt::formatter<vexmor::Error> : fmt::formatter<std::string_view> {
  auto format(const vexmor::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vexmor::errors::Text(err), ctx);
  }
};
