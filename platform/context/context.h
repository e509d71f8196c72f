#pragma once
// A cheap-to-copy request context: cancellation that propagates from parents to children, an
// optional deadline, and typed values. Every call that does I/O or may block takes `const Context&`
// first and gives up when the context ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "platform/errors/errors.h"

namespace vexmor {

namespace context {
struct Node;
struct State;
}  // namespace context
struct ContextAccess;

// A key under which a context carries a value of type T. Keys are compared by address, so a key
// declared in a package (`inline const ContextKey<Fields> kFieldsKey;`) can be read and written
// only by code that sees the declaration.
template <typename T>
struct ContextKey {};

// Unregisters a cancellation callback when destroyed (or on Stop). Once Stop returns, the callback
// is not running and never will.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<context::Node> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Stop(); }

  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  std::shared_ptr<context::Node> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background: never ends, no deadline, no values.
  Context() = default;

  // Empty while the context lives; context::Canceled or context::DeadlineExceeded once it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by this context or its nearest ancestor, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key, typeid(T)));
  }

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread, when
  // it has already ended). fn must not block for long.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Block until the context ends; the timed forms also return at the given time. They return
  // true when the context ended.
  void Wait() const;
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

 private:
  explicit Context(std::shared_ptr<const context::State> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key, std::type_index type) const;

  std::shared_ptr<const context::State> state_;

  friend struct ContextAccess;
};

// Ends a context made by WithCancel, WithTimeout or WithDeadline (and its children). Idempotent.
// Dropping it without calling it leaves the context alive until its parent ends.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<context::Node> node) : node_(std::move(node)) {}
  void operator()() const;

 private:
  std::shared_ptr<context::Node> node_;
};

namespace context {

inline const Error Canceled = errors::New("context canceled");
inline const Error DeadlineExceeded = errors::New("context deadline exceeded");

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::type_index type,
                        std::shared_ptr<const void> value);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, typeid(T), std::make_shared<const T>(std::move(value)));
}

}  // namespace context
}  // namespace vexmor
