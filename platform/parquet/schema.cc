/*
 * Converts a schema between the flat element list of a file footer, a tree of nodes and the text
 * of a message definition. Elements go through BuildNode, and text through Lexer, ParseField and
 * ParseFields; both routes end in FromRoot, which validates the tree and derives the leaf columns
 * with their levels. Elements and ToText walk the tree to produce the other two forms. Columns
 * point at nodes of the tree, so it is moved to the heap before they are collected, and its nodes
 * must stay in place afterwards.
 */
#include "platform/parquet/schema.h"

#include <fmt/format.h>

namespace vexmor::parquet {
namespace {

// ParseType compares against these names as well, so a change here alters both the text printed
// and the text accepted.
const char* TypeName(PhysicalType t) {
  switch (t) {
    case PhysicalType::kBoolean: return "boolean";
    case PhysicalType::kInt32: return "int32";
    case PhysicalType::kInt64: return "int64";
    case PhysicalType::kInt96: return "int96";
    case PhysicalType::kFloat: return "float";
    case PhysicalType::kDouble: return "double";
    case PhysicalType::kByteArray: return "binary";
    case PhysicalType::kFixedLenByteArray: return "fixed_len_byte_array";
  }
  return "?";
}

const char* RepetitionName(Repetition r) {
  switch (r) {
    case Repetition::kRequired: return "required";
    case Repetition::kOptional: return "optional";
    case Repetition::kRepeated: return "repeated";
  }
  return "?";
}

const char* AnnotationName(ConvertedType c) {
  switch (c) {
    case ConvertedType::kUtf8: return "STRING";
    case ConvertedType::kMap: return "MAP";
    case ConvertedType::kMapKeyValue: return "MAP_KEY_VALUE";
    case ConvertedType::kList: return "LIST";
    case ConvertedType::kNone: break;
  }
  return "";
}

// The root is at depth 0 and its fields at depth 1. The depth check comes first, so it also bounds
// the recursion.
Error Validate(const Node& n, int depth) {
  if (depth > kMaxSchemaDepth) return Corrupt(fmt::format("schema nested deeper than {} levels", kMaxSchemaDepth));
  if (n.IsLeaf()) {
    if (!n.children.empty()) return Corrupt(fmt::format("leaf {} has children", n.name));
    if (*n.type == PhysicalType::kFixedLenByteArray && n.type_length <= 0) {
      return Corrupt(fmt::format("fixed_len_byte_array {} without a length", n.name));
    }
    return {};
  }
  // Only the root may be empty, which is a schema without columns.
  if (depth > 0 && n.children.empty()) return Corrupt(fmt::format("group {} has no fields", n.name));
  for (const auto& c : n.children) {
    if (Error err = Validate(c, depth + 1)) return err;
  }
  return {};
}

// The levels are passed by value, so siblings do not affect each other, while path is shared and
// each call pops what it pushed. For an optional group holding a repeated group with a required
// key and an optional value, key gets def 2 and rep 1, value def 3 and rep 1.
void CollectColumns(const Node& n, std::vector<const Node*>& path, int16_t def, int16_t rep, std::vector<Column>& out) {
  path.push_back(&n);
  if (n.repetition != Repetition::kRequired) ++def;
  if (n.repetition == Repetition::kRepeated) ++rep;
  if (n.IsLeaf()) {
    out.push_back(Column{path, def, rep});
  } else {
    for (const auto& c : n.children) CollectColumns(c, path, def, rep, out);
  }
  path.pop_back();
}

// Builds the node at elements[*pos] and its subtree; the root has no repetition.
Error BuildNode(const std::vector<SchemaElement>& elements, size_t* pos, int depth, Node* out) {
  if (depth > kMaxSchemaDepth) return Corrupt(fmt::format("schema nested deeper than {} levels", kMaxSchemaDepth));
  if (*pos >= elements.size()) return Corrupt("schema ends inside a group");
  // Elements lie parent first, then each child's subtree, and pos is shared by the whole
  // recursion. For a root with fields a and g, where g holds x, the order is root, a, g, x, and
  // pos ends at 4.
  const SchemaElement& e = elements[(*pos)++];
  out->name = e.name;
  if (depth > 0 && !e.repetition) return Corrupt(fmt::format("field {} without repetition", e.name));
  out->repetition = e.repetition.value_or(Repetition::kRequired);
  out->converted = e.converted;
  out->kept = e.kept;
  // The line above turns a missing repetition into required; this keeps what the root really had,
  // so that AppendElements can give it back.
  if (depth == 0) out->kept.root_repetition = e.repetition;
  // A count of zero or less is treated like a missing one, and the element then needs a type
  // unless it is the root. A type given beside children is ignored.
  if (e.num_children && *e.num_children > 0) {
    // Each child takes at least one element, which bounds the reservation.
    if (static_cast<size_t>(*e.num_children) > elements.size() - *pos) {
      return Corrupt(fmt::format("group {} has more children than the schema has elements", e.name));
    }
    // Sized once before the recursion, so the pointers handed to BuildNode stay valid.
    out->children.resize(*e.num_children);
    for (auto& c : out->children) {
      if (Error err = BuildNode(elements, pos, depth + 1, &c)) return err;
    }
    return {};
  }
  if (!e.type) {
    if (depth == 0) return {};  // a schema without columns
    return Corrupt(fmt::format("field {} is neither a group nor typed", e.name));
  }
  out->type = e.type;
  out->type_length = e.type_length.value_or(0);
  return {};
}

// Writes a node before its children, the order in which BuildNode reads them.
void AppendElements(const Node& n, bool root, std::vector<SchemaElement>& out) {
  SchemaElement e;
  e.name = n.name;
  e.repetition = root ? n.kept.root_repetition : std::optional(n.repetition);
  e.converted = n.converted;
  e.kept = n.kept;
  if (n.IsLeaf()) {
    e.type = n.type;
    if (*n.type == PhysicalType::kFixedLenByteArray) e.type_length = n.type_length;
  } else {
    e.num_children = static_cast<int32_t>(n.children.size());
  }
  out.push_back(std::move(e));
  for (const auto& c : n.children) AppendElements(c, false, out);
}

// Each level indents by two spaces. A leaf takes one line, such as "optional binary name
// (STRING);", and a group encloses its fields in braces.
void AppendText(const Node& n, int indent, std::string& out) {
  std::string pad(indent * 2, ' ');
  std::string annotation = n.converted == ConvertedType::kNone ? "" : fmt::format(" ({})", AnnotationName(n.converted));
  if (n.IsLeaf()) {
    std::string type = TypeName(*n.type);
    if (*n.type == PhysicalType::kFixedLenByteArray) type += fmt::format("({})", n.type_length);
    out += fmt::format("{}{} {} {}{};\n", pad, RepetitionName(n.repetition), type, n.name, annotation);
    return;
  }
  out += fmt::format("{}{} group {}{} {{\n", pad, RepetitionName(n.repetition), n.name, annotation);
  for (const auto& c : n.children) AppendText(c, indent + 1, out);
  out += pad + "}\n";
}

// Tokens of the schema language: words, and the punctuation { } ( ) ; one character each.
class Lexer {
 public:
  // Tokens are views into the text, so it must outlive the lexer and them.
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, empty at the end.
  std::string_view Next() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // The comment loop below stops in front of the newline, so it is counted here on the next
      // round.
      if (c == '\n') ++line_;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
    if (pos_ >= text_.size()) return {};
    size_t start = pos_;
    if (std::string_view("{}();=").find(text_[pos_]) != std::string_view::npos) return text_.substr(pos_++, 1);
    while (pos_ < text_.size() && std::string_view(" \t\r\n{}();=#").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  std::string_view Peek() {
    // The line is restored along with the position; otherwise a newline skipped by peeking would
    // be counted twice.
    size_t pos = pos_, line = line_;
    auto t = Next();
    pos_ = pos, line_ = line;
    return t;
  }
  Error Expect(std::string_view want) {
    auto got = Next();
    if (got != want) return Syntax(fmt::format("expected \"{}\", found \"{}\"", want, got));
    return {};
  }
  Error Syntax(std::string_view what) const { return errors::Errorf("schema definition line {}: {}", line_, what); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

std::optional<PhysicalType> ParseType(std::string_view word) {
  static constexpr PhysicalType kTypes[] = {
      PhysicalType::kBoolean, PhysicalType::kInt32,  PhysicalType::kInt64,     PhysicalType::kInt96,
      PhysicalType::kFloat,   PhysicalType::kDouble, PhysicalType::kByteArray, PhysicalType::kFixedLenByteArray};
  for (auto t : kTypes) {
    if (word == TypeName(t)) return t;
  }
  return std::nullopt;
}

Error ParseAnnotation(Lexer& lex, Node* n) {
  // Peeking leaves the token after a name without annotation for the caller, which expects a brace
  // or a semicolon there.
  if (lex.Peek() != "(") return {};
  lex.Next();
  auto word = lex.Next();
  if (word == "STRING" || word == "UTF8") {
    n->converted = ConvertedType::kUtf8;
  } else if (word == "MAP") {
    n->converted = ConvertedType::kMap;
  } else if (word == "MAP_KEY_VALUE") {
    n->converted = ConvertedType::kMapKeyValue;
  } else if (word == "LIST") {
    n->converted = ConvertedType::kList;
  } else {
    return lex.Syntax(fmt::format("unsupported annotation \"{}\"", word));
  }
  return lex.Expect(")");
}

// Declared ahead because fields and groups parse each other recursively.
Error ParseFields(Lexer& lex, int depth, Node* group);

Error ParseField(Lexer& lex, int depth, Node* n) {
  auto rep = lex.Next();
  if (rep == "required") {
    n->repetition = Repetition::kRequired;
  } else if (rep == "optional") {
    n->repetition = Repetition::kOptional;
  } else if (rep == "repeated") {
    n->repetition = Repetition::kRepeated;
  } else {
    return lex.Syntax(fmt::format("expected a repetition, found \"{}\"", rep));
  }
  auto kind = lex.Next();
  if (kind == "group") {
    n->name = lex.Next();
    if (Error err = ParseAnnotation(lex, n)) return err;
    if (Error err = lex.Expect("{")) return err;
    return ParseFields(lex, depth + 1, n);
  }
  n->type = ParseType(kind);
  if (!n->type) return lex.Syntax(fmt::format("unknown type \"{}\"", kind));
  if (*n->type == PhysicalType::kFixedLenByteArray) {
    if (Error err = lex.Expect("(")) return err;
    auto len = std::string(lex.Next());
    char* end = nullptr;
    long v = std::strtol(len.c_str(), &end, 10);
    // The end pointer shows whether the whole word was a number: "16" passes, while "16x" stops at
    // the x and is refused.
    if (len.empty() || *end != '\0' || v <= 0 || v > INT32_MAX) return lex.Syntax("bad fixed length");
    n->type_length = static_cast<int32_t>(v);
    if (Error err = lex.Expect(")")) return err;
  }
  n->name = lex.Next();
  if (Error err = ParseAnnotation(lex, n)) return err;
  return lex.Expect(";");
}

// After the opening brace: fields up to the closing one.
Error ParseFields(Lexer& lex, int depth, Node* group) {
  // Depth is that of the fields about to be read, 1 for those of the message, which matches the
  // count in Validate.
  if (depth > kMaxSchemaDepth) return lex.Syntax(fmt::format("nested deeper than {} levels", kMaxSchemaDepth));
  while (true) {
    auto t = lex.Peek();
    if (t.empty()) return lex.Syntax("unexpected end, expected \"}\"");
    if (t == "}") {
      lex.Next();
      return {};
    }
    // The field is filled in place; its siblings are added only after ParseField returns, so the
    // pointer holds.
    if (Error err = ParseField(lex, depth, &group->children.emplace_back())) return err;
  }
}

}  // namespace

std::vector<std::string> Column::PathNames() const {
  std::vector<std::string> out;
  for (const Node* n : path) out.push_back(n->name);
  return out;
}

// Serves messages; a name may itself contain a dot, so the reader compares PathNames instead.
std::string Column::DottedPath() const { return fmt::format("{}", fmt::join(PathNames(), ".")); }

Result<Schema> Schema::FromRoot(Node root) {
  if (root.IsLeaf()) return Fail(Corrupt("the schema root is a leaf"));
  if (Error err = Validate(root, 0)) return Fail(err);
  Schema s(std::make_unique<Node>(std::move(root)));
  std::vector<const Node*> path;
  // Starts below the root, so the root appears in no path and adds nothing to the levels.
  for (const auto& c : s.root_->children) CollectColumns(c, path, 0, 0, s.columns_);
  return s;
}

Result<Schema> Schema::FromElements(const std::vector<SchemaElement>& elements) {
  if (elements.empty()) return Fail(Corrupt("empty schema"));
  Node root;
  size_t pos = 0;
  if (Error err = BuildNode(elements, &pos, 0, &root)) return Fail(err);
  if (pos != elements.size()) return Fail(Corrupt("schema elements after the root's subtree"));
  // A root without children may still carry a type, which would make FromRoot refuse it as a leaf.
  root.type.reset();
  return FromRoot(std::move(root));
}

std::vector<SchemaElement> Schema::Elements() const {
  std::vector<SchemaElement> out;
  AppendElements(*root_, true, out);
  return out;
}

std::string Schema::ToText() const {
  // The root is printed as the message, so its repetition and annotation do not appear.
  std::string out = fmt::format("message {} {{\n", root_->name);
  for (const auto& c : root_->children) AppendText(c, 1, out);
  return out + "}\n";
}

Result<Schema> ParseSchemaDefinition(std::string_view text) {
  Lexer lex(text);
  if (Error err = lex.Expect("message")) return Fail(err);
  Node root;
  root.name = lex.Next();
  // In "message {" the brace is read as the name, hence the second test.
  if (root.name.empty() || root.name == "{") return Fail(lex.Syntax("message without a name"));
  if (Error err = lex.Expect("{")) return Fail(err);
  if (Error err = ParseFields(lex, 1, &root)) return Fail(err);
  if (auto rest = lex.Next(); !rest.empty())
    return Fail(lex.Syntax(fmt::format("text after the message: \"{}\"", rest)));
  // Refuses what the grammar lets through, such as a nested group with nothing between its braces.
  auto schema = Schema::FromRoot(std::move(root));
  if (!schema) return Fail(errors::Wrap(schema.error(), "schema definition"));
  return schema;
}

}  // namespace vexmor::parquet
