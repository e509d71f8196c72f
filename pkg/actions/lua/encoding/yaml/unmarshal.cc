#include <algorithm>
#include <deque>
#include <istream>
#include <streambuf>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "pkg/actions/lua/encoding/yaml/yaml.h"
#include "pkg/actions/lua/util/pull.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::encoding::yaml {
namespace {

// Rough cost of one pushed node in the state, for the alias budget.
constexpr size_t kNodeCost = 48;

struct Node {
  enum Kind { kScalar, kSequence, kMapping } kind;
  bool is_string = false;  // a quoted or !!str scalar, never resolved
  std::string text;
  std::vector<size_t> children;  // keys and values alternate in a mapping
};

// What one collected node costs natively beyond its text and its parent's link: the node itself
// and what the parser keeps for it until the document ends (it holds, for one, a marker for every
// collection that could have been a mapping key, such as each "- {}" of a block sequence).
constexpr size_t kCollectedNodeCost = sizeof(Node) + 96;

// Reads the text in place: the parser takes a stream, and a string stream would copy the text.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    // The get area is only read: putting back a different character fails instead of writing.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

struct Stop {
  std::string message;
};

// Collects the first document's events into nodes. An alias is a second reference to the node of
// its anchor, so aliases cost nothing here; they are expanded, within limits, when pushed.
class Collector : public YAML::EventHandler {
 public:
  explicit Collector(size_t budget) : budget_(budget) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(Node{Node::kScalar, false, "", {}}, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size()) throw Stop{"yaml: unknown anchor referenced"};
    Link(anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    Charge(util::TextCost(value.size()));
    // "!" marks a quoted scalar; an explicit string tag also keeps the text as it is.
    const bool is_string = tag == "!" || tag == "tag:yaml.org,2002:str";
    Add(Node{Node::kScalar, is_string, value, {}}, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Add(Node{Node::kSequence, false, "", {}}, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back(Add(Node{Node::kMapping, false, "", {}}, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

  std::deque<Node> nodes;  // never moved as it grows, so growing costs no second copy

 private:
  void Charge(size_t bytes) {
    if (bytes > budget_) throw Stop{"not enough memory"};
    budget_ -= bytes;
  }
  void Link(size_t index) {
    if (open_.empty()) return;
    std::vector<size_t>& children = nodes[open_.back()].children;
    // A full vector moves to a block twice its size; the old block is not refunded, since both
    // are alive while it moves.
    if (children.size() == children.capacity())
      Charge(std::max<size_t>(2 * children.capacity(), 1) * sizeof(size_t) + util::kAllocOverhead);
    children.push_back(index);
  }
  size_t Add(Node node, YAML::anchor_t anchor) {
    Charge(kCollectedNodeCost);
    nodes.push_back(std::move(node));
    const size_t index = nodes.size() - 1;
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) {
        Charge((anchor + 1 - anchors_.size()) * sizeof(size_t) * 3);
        anchors_.resize(anchor + 1);
      }
      anchors_[anchor] = index;
    }
    Link(index);
    return index;
  }

  size_t budget_;
  std::vector<size_t> open_;
  std::vector<size_t> anchors_;  // node of each anchor, by the parser's anchor number
};

// Pushes node and what it holds. Every node pushed, an alias's copy included, is charged, so a
// document of nested aliases (a "billion laughs") stops long before it fills the state.
class Pusher {
 public:
  Pusher(const std::deque<Node>& nodes, size_t budget) : nodes_(nodes), budget_(budget / kNodeCost) {}

  void Push(lua_State* L, size_t index, int depth) {
    if (budget_ == 0) luaL_error(L, "yaml: document contains excessive aliasing");
    budget_--;
    const Node& node = nodes_[index];
    if (node.kind == Node::kScalar) {
      PushScalar(L, node);
      return;
    }
    util::detail::Enter(L, depth, 4);
    lua_createtable(L, node.kind == Node::kSequence ? static_cast<int>(node.children.size()) : 0,
                    node.kind == Node::kMapping ? static_cast<int>(node.children.size() / 2) : 0);
    if (node.kind == Node::kSequence) {
      util::detail::MarkArray(L);
      for (size_t i = 0; i < node.children.size(); i++) {
        Push(L, node.children[i], depth + 1);
        lua_rawseti(L, -2, static_cast<int>(i + 1));  // a null element leaves a hole
      }
      return;
    }
    for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const Node& key = nodes_[node.children[i]];
      if (key.kind != Node::kScalar)
        luaL_error(L, "yaml: invalid map key: a %s", key.kind == Node::kSequence ? "sequence" : "mapping");
      PushScalar(L, key);
      if (lua_isnil(L, -1)) luaL_error(L, "yaml: invalid map key: null");
      Push(L, node.children[i + 1], depth + 1);
      lua_rawset(L, -3);  // a null value leaves the key absent; a repeated key: the later one wins
    }
  }

 private:
  enum class Scalar { kString, kNumber, kBool, kNull };

  // What the scalar reads as; decided before anything is pushed, so no native value is alive when
  // a push raises.
  static Scalar Classify(const Node& node, double* number, bool* boolean) {
    if (node.is_string) return Scalar::kString;
    const util::Value v = Resolve(node.text);
    if (const auto* d = v.get_if<double>()) {
      *number = *d;
      return Scalar::kNumber;
    }
    if (const auto* b = v.get_if<bool>()) {
      *boolean = *b;
      return Scalar::kBool;
    }
    return v.is_null() ? Scalar::kNull : Scalar::kString;
  }

  static void PushScalar(lua_State* L, const Node& node) {
    double number = 0;
    bool boolean = false;
    switch (Classify(node, &number, &boolean)) {
      case Scalar::kString: lua_pushlstring(L, node.text.data(), node.text.size()); break;
      case Scalar::kNumber: lua_pushnumber(L, number); break;
      case Scalar::kBool: lua_pushboolean(L, boolean ? 1 : 0); break;
      case Scalar::kNull: lua_pushnil(L); break;
    }
  }

  const std::deque<Node>& nodes_;
  size_t budget_;  // nodes that may still be pushed
};

}  // namespace

Result<int> Unmarshal(lua_State* L, std::string_view text) {
  const size_t budget = luart::State::Of(L).memory_headroom();
  // The nodes stay alive while their copy is pushed into the state: they share the headroom.
  Collector collector(budget / 2);
  try {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    parser.HandleNextDocument(collector);
  } catch (const Stop& stop) {
    return Fail(errors::New(stop.message));
  } catch (const YAML::Exception& e) {
    return Fail(errors::New("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ", column " +
                            std::to_string(e.mark.column + 1) + ")"));
  }
  if (collector.nodes.empty()) {
    lua_pushnil(L);
    return 1;
  }
  Pusher pusher(collector.nodes, budget);
  if (Error err = luart::Protected(L, 0, 1, [&](lua_State* S) {
        pusher.Push(S, 0, 0);
        return 1;
      })) {
    return Fail(err);
  }
  return 1;
}

}  // namespace vexmor::actions::lua::encoding::yaml
