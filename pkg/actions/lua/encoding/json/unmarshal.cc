#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/actions/lua/encoding/json/json.h"
#include "pkg/actions/lua/util/pull.h"  // kMaxDepth

namespace vexmor::actions::lua::encoding::json {
namespace {

// Rough native cost of one value beyond its text, as the bridge counts it.
constexpr size_t kNodeCost = 48;

// Builds the value from the parser's events. The parser itself keeps no tree and does not recurse,
// so nesting and size are bounded here, as the events arrive.
class Builder {
 public:
  explicit Builder(size_t budget) : budget_(budget) {}

  bool null() { return Add(util::Value()); }
  bool boolean(bool v) { return Add(util::Value(v)); }
  bool number_integer(int64_t v) { return Add(util::Value(static_cast<double>(v))); }
  bool number_unsigned(uint64_t v) { return Add(util::Value(static_cast<double>(v))); }
  bool number_float(double v, const std::string&) { return Add(util::Value(v)); }
  bool string(std::string& s) { return Charge(s.size()) && Add(util::Value(std::move(s))); }
  bool binary(std::vector<uint8_t>&) { return Stop(errors::New("json: binary values are not JSON")); }
  bool start_object(size_t) { return Open(util::Map{}); }
  bool start_array(size_t) { return Open(util::List{}); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return Charge(key_.size());
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view text = e.what();
    // Past the end of the input the text was cut short, whatever token the parser wanted next.
    if (position > size_) return Stop(errors::New("unexpected end of JSON input"));
    if (text.starts_with("[json.exception.")) text.remove_prefix(text.find("] ") + 2);
    return Stop(errors::New(std::string(text)));
  }

  void set_size(size_t size) { size_ = size; }
  Result<util::Value> Take() {
    if (err_) return Fail(err_);
    return std::move(root_);
  }

 private:
  bool Stop(Error err) {
    if (!err_) err_ = std::move(err);
    return false;
  }
  bool Charge(size_t bytes) {
    // The state could not hold the result anyway; refused before the native copy grows past it.
    if (bytes > budget_) return Stop(errors::New("not enough memory"));
    budget_ -= bytes;
    return true;
  }
  // Places v and returns where it now lives.
  util::Value* Place(util::Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    util::Value& parent = *open_.back();
    if (auto* list = parent.get_if<util::List>()) return &list->emplace_back(std::move(v));
    util::Value& slot = (*parent.get_if<util::Map>())[key_];  // a repeated key: the later member wins
    slot = std::move(v);
    return &slot;
  }
  bool Add(util::Value v) {
    if (!Charge(kNodeCost)) return false;
    Place(std::move(v));
    return true;
  }
  // A container's children only ever join the innermost open one, so a pointer to it stays valid
  // until it closes: its parent gains no sibling before then.
  bool Open(util::Value container) {
    if (open_.size() >= static_cast<size_t>(util::kMaxDepth)) return Stop(errors::New("exceeded max depth"));
    if (!Charge(kNodeCost)) return false;
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  size_t budget_;
  size_t size_ = 0;
  util::Value root_;
  std::vector<util::Value*> open_;
  std::string key_;
  Error err_;
};

}  // namespace

Result<util::Value> Unmarshal(std::string_view text, size_t budget) {
  Builder builder(budget);
  builder.set_size(text.size());
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // the parser reports through the builder; this is for anything else
    return Fail(errors::Errorf("json: {}", e.what()));
  }
  return builder.Take();
}

}  // namespace vexmor::actions::lua::encoding::json
