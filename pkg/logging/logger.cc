#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/logging/entry.h"
#include "pkg/logging/formatter.h"

namespace vexmor::logging {
namespace {

// The field map a context chain shares. Guarded, although a chain is extended from one thread at
// a time, so that a reader on another thread never sees a map being rebuilt.
struct SharedFields {
  mutable std::mutex mu;
  Fields fields;
};

// Private to this package: no other code can store a value under it.
const ContextKey<std::shared_ptr<SharedFields>> kLogFieldsKey;  // "log_fields"

std::shared_ptr<SharedFields> FieldsOf(const Context& ctx) {
  const auto* shared = ctx.Value(kLogFieldsKey);
  return shared != nullptr ? *shared : nullptr;
}

// The duration rule: a duration "d" becomes "d" = whole nanoseconds and "d_str" = its text.
void AddConverted(Fields& into, const Fields& given) {
  for (const auto& [name, value] : given) {
    if (const auto* d = std::get_if<text::Duration>(&value.variant())) {
      into.insert_or_assign(name, Value(static_cast<int64_t>(d->count())));
      into.insert_or_assign(name + "_str", Value(text::FormatDuration(*d)));
    } else {
      into.insert_or_assign(name, value);
    }
  }
}

}  // namespace

namespace detail {

std::atomic<int> process_level{static_cast<int>(Level::Info)};

void AppendOperand(fmt::memory_buffer& buf, std::string_view v) { buf.append(v); }

void AppendOperand(fmt::memory_buffer& buf, const Value& v) { internal::AppendValueText(buf, v); }

void ExitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

void Logger::Emit(Level level, const std::source_location& loc, std::string_view message) const {
  internal::WriteLine(level, message, entry_->fields, loc);
  if (level == Level::Panic) throw PanicError(std::string(message), entry_->fields);
}

Logger Logger::WithFields(const Fields& fields) const {
  if (!entry_) return *this;
  if (fields.empty()) return *this;
  auto entry = std::make_shared<Entry>(*entry_);
  AddConverted(entry->fields, fields);
  return Logger(std::move(entry));
}

Logger Logger::WithField(std::string_view name, Value value) const {
  if (!entry_) return *this;
  Fields one;
  one.emplace(std::string(name), std::move(value));
  return WithFields(one);
}

Logger Logger::WithError(const vexmor::Error& err) const { return WithField("error", err); }

Logger Logger::WithContext(const Context& ctx) const {
  if (!entry_) return *this;
  auto entry = std::make_shared<Entry>(*entry_);
  entry->bound = ctx;
  return Logger(std::move(entry)).WithFields(GetFieldsFromContext(ctx));
}

const Context* Logger::BoundContext() const { return entry_ && entry_->bound ? &*entry_->bound : nullptr; }

Logger ContextUnavailable() {
  static const auto empty = std::make_shared<const Logger::Entry>();
  return Logger(empty);
}

Logger FromContext(const Context& ctx) { return ContextUnavailable().WithFields(GetFieldsFromContext(ctx)); }

Fields GetFieldsFromContext(const Context& ctx) {
  const auto shared = FieldsOf(ctx);
  if (!shared) return {};
  std::lock_guard lock(shared->mu);
  return shared->fields;
}

Context AddFields(const Context& ctx, const Fields& fields) {
  auto shared = FieldsOf(ctx);
  if (shared) {
    std::lock_guard lock(shared->mu);
    for (const auto& [name, value] : fields) shared->fields.insert_or_assign(name, value);
    // ctx already leads to the map written: a child holding it again would only lengthen the chain
    // every look-up walks.
    return ctx;
  }
  shared = std::make_shared<SharedFields>();
  shared->fields = fields;
  return context::WithValue(ctx, kLogFieldsKey, std::move(shared));
}

}  // namespace vexmor::logging
