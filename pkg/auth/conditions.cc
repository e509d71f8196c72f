/*
 * Decides whether the conditions of a policy statement hold for a request's attributes, and
 * validates policies. EvaluateConditions gets an operator from OperatorFactory for each condition
 * name and stops at the first that is false or fails. The operator runs EvaluateFields, which
 * fetches one attribute per field and passes it with the policy's values to a string or address
 * matcher. The values of a field are alternatives, while fields and conditions must all hold.
 * ValidatePolicy uses the same factory, so an operator name unknown to evaluation is refused there
 * too.
 */
#include "pkg/auth/conditions.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

#include "pkg/auth/arn.h"
#include "pkg/auth/wildcard/wildcard.h"

namespace vexmor::auth {

Result<std::string> StaticAttributes::Get(std::string_view name) const {
  auto it = Fields.find(name);
  if (it == Fields.end()) return Fail(ErrAttributeNotFound);
  return it->second;
}

Result<std::string> ChainAttributes::Get(std::string_view name) const {
  for (const auto* source : attrs_) {
    if (source == nullptr) continue;
    auto got = source->Get(name);
    if (got || !errors::Is(got.error(), ErrAttributeNotFound)) return got;
  }
  // Also reached when the chain is empty or holds nothing but null entries; EvaluateFields then
  // treats the attribute as missing and makes the operator false.
  return Fail(ErrAttributeNotFound);
}

namespace {

// An address in 16-byte form; v4 when it is an IPv4 address or its IPv4-mapped IPv6 form, which
// count as the same address.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    // Builds the mapped form: ten zero bytes, ff ff, then the four address bytes. Both spellings
    // of an IPv4 address thus give equal bytes and can be compared directly.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
  return ip;
}

struct Network {
  IP base;
  bool v4 = false;  // written as an IPv4 network: holds v4 addresses (and their mapped forms)
  int bits = 0;     // prefix length over the 16-byte form
};

// "address/length"; nullopt when text is not in that notation or does not parse.
std::optional<Network> ParseCIDR(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto base = ParseIP(text.substr(0, slash));
  const std::string_view len = std::string_view(text).substr(slash + 1);
  int bits = -1;
  if (!base || len.empty() || len.size() > 3) return std::nullopt;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // An IPv4 network is written with a dotted address; a mapped IPv6 text is an IPv6 network.
  const bool v4 = base->v4 && text.substr(0, slash).find(':') == std::string::npos;
  // from_chars accepts a minus sign, so "-1" parses and the range test has to refuse it. The end
  // test refuses trailing text such as "24x".
  if (ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  // The IPv4 part starts after 96 bits of mapped prefix, so a written /24 is kept as 120 and a /0
  // as 96. IPv6 lengths are used as written.
  return Network{.base = *base, .v4 = v4, .bits = v4 ? bits + 96 : bits};
}

bool Contains(const Network& n, const IP& ip) {
  // Families never mix: an IPv6 network holds no IPv4 address, not even with length 0, where the
  // loop below would compare nothing and accept everything.
  if (n.v4 != ip.v4) return false;
  // Compares from the highest bit down; bit 10, for example, is mask 0x20 of byte 1. Bits of the
  // base beyond the prefix are ignored, so a network may be written with host bits set.
  for (int i = 0; i < n.bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((n.base.bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

Error ValidateFieldNames(const ConditionFields& fields) {
  for (const auto& [name, values] : fields) {
    if (name.empty()) return ErrMissingFieldName;
  }
  return {};
}

// A negated operator swaps the meaning of kYes and kNo. kOperatorFalse is for cases that must come
// out false whether or not the operator is negated.
enum class FieldMatch { kNo, kYes, kOperatorFalse };
using FieldMatcher = std::function<Result<FieldMatch>(const std::string& name, const std::vector<std::string>& values,
                                                      const std::string& value)>;

// Runs matches on every field with its attribute value. A missing attribute, a field whose match
// equals negate, or kOperatorFalse makes the operator false.
Result<bool> EvaluateFields(const ConditionFields& fields, const ConditionAttributes* attrs, bool negate,
                            const FieldMatcher& matches) {
  if (fields.empty()) return true;
  if (attrs == nullptr) return Fail(ErrInvalidAttributes);
  for (const auto& [name, values] : fields) {
    auto value = attrs->Get(name);
    if (!value) {
      // Applies to negated operators too: StringNotEquals on an absent attribute is false, not
      // true.
      if (errors::Is(value.error(), ErrAttributeNotFound)) return false;
      return Fail(value.error());
    }
    auto matched = matches(name, values, *value);
    if (!matched) return Fail(matched.error());
    // With StringNotEquals, values a and b and attribute a, the match is kYes, which equals
    // negate, so the operator is false. Attribute c gives kNo and the loop goes on to the next
    // field.
    if (*matched == FieldMatch::kOperatorFalse || (*matched == FieldMatch::kYes) == negate) return false;
  }
  return true;
}

class StringOperator final : public ConditionOperator {
 public:
  using CmpFunc = bool (*)(std::string_view policy_value, std::string_view attribute_value);
  StringOperator(CmpFunc cmp, bool negate) : cmpFunc_(cmp), negate_(negate) {}

  Result<bool> Evaluate(const ConditionFields& fields, const ConditionAttributes* attrs) const override {
    return EvaluateFields(fields, attrs, negate_,
                          [this](const std::string&, const std::vector<std::string>& values,
                                 const std::string& value) -> Result<FieldMatch> {
                            for (const auto& v : values) {
                              if (cmpFunc_(v, value)) return FieldMatch::kYes;
                            }
                            // An empty value list ends here as well: the plain operators are then
                            // false, and the negated ones hold for any attribute that is present.
                            return FieldMatch::kNo;
                          });
  }
  Error Validate(const ConditionFields& fields) const override { return ValidateFieldNames(fields); }

 private:
  const CmpFunc cmpFunc_;
  const bool negate_;
};

// A single address, or a network in address/length notation.
bool IsAddressOrNetwork(const std::string& v) {
  return ParseCIDR(v).has_value() || (v.find('/') == std::string::npos && ParseIP(v).has_value());
}

Result<FieldMatch> MatchAddress(const std::string& name, const std::vector<std::string>& values,
                                const std::string& value) {
  if (value.empty()) return FieldMatch::kOperatorFalse;  // for NotIpAddress too
  auto ip = ParseIP(value);
  if (!ip) return Fail(Suffix(ErrInvalidIPFormat, fmt::format(" in field {}: {}", name, value)));
  // The first match ends the search: values after it are not even parsed.
  for (const auto& raw : values) {
    const std::string v = Trim(raw);
    if (v.find('/') != std::string::npos) {
      if (auto net = ParseCIDR(v)) {
        if (Contains(*net, *ip)) return FieldMatch::kYes;
        continue;
      }
    } else if (auto single = ParseIP(v)) {
      if (single->bytes == ip->bytes) return FieldMatch::kYes;
      continue;
    }
    // Reached when the value parses neither as a network nor as an address. It has to be an error:
    // skipping it could end in kNo, and NotIpAddress would then hold on a value that was never
    // understood.
    return Fail(Suffix(ErrInvalidIPCIDRFormat, fmt::format(" in field {}: {}", name, v)));
  }
  return FieldMatch::kNo;
}

class IpAddressOperator final : public ConditionOperator {
 public:
  explicit IpAddressOperator(bool negate) : negate_(negate) {}

  Result<bool> Evaluate(const ConditionFields& fields, const ConditionAttributes* attrs) const override {
    return EvaluateFields(fields, attrs, negate_, MatchAddress);
  }

  Error Validate(const ConditionFields& fields) const override {
    if (Error err = ValidateFieldNames(fields)) return err;
    for (const auto& [name, values] : fields) {
      for (const auto& v : values) {
        // As written: a value with surrounding blanks fails here though evaluation trims it.
        if (!IsAddressOrNetwork(v)) {
          return Suffix(ErrInvalidIPCIDRFormat, fmt::format(" in IpAddress for '{}': {}", name, v));
        }
      }
    }
    return {};
  }

 private:
  const bool negate_;
};

bool StringEquals(std::string_view policy_value, std::string_view value) { return policy_value == value; }
bool StringLike(std::string_view policy_value, std::string_view value) { return wildcard::Match(policy_value, value); }

}  // namespace

Result<std::unique_ptr<ConditionOperator>> OperatorFactory(std::string_view name) {
  std::unique_ptr<ConditionOperator> op;
  if (name == "StringEquals") op = std::make_unique<StringOperator>(StringEquals, false);
  if (name == "StringNotEquals") op = std::make_unique<StringOperator>(StringEquals, true);
  if (name == "StringLike") op = std::make_unique<StringOperator>(StringLike, false);
  if (name == "StringNotLike") op = std::make_unique<StringOperator>(StringLike, true);
  if (name == "IpAddress") op = std::make_unique<IpAddressOperator>(false);
  if (name == "NotIpAddress") op = std::make_unique<IpAddressOperator>(true);
  if (!op) return Fail(Suffix(ErrUnsupportedConditionOperator, fmt::format(": {}", name)));
  return op;
}

Result<bool> EvaluateConditions(const model::Conditions& conditions, const ConditionAttributes* attrs) {
  if (conditions.empty()) return true;
  // Tested before any operator runs, because EvaluateFields accepts an empty field map without
  // looking at attrs.
  if (attrs == nullptr) return Fail(ErrInvalidAttributes);
  for (const auto& [name, fields] : conditions) {
    auto op = OperatorFactory(name);
    if (!op) return Fail(op.error());
    auto held = (*op)->Evaluate(fields, attrs);
    // The first false or failed condition decides. Later ones are not looked at, so an unsupported
    // operator name after a false condition goes unreported here.
    if (!held || !*held) return held;
  }
  return true;
}

// Needs no request attributes. String operators check nothing but that field names are not empty,
// while the address operators also parse every value, so a malformed network is found here before
// a request meets it.
Error ValidateStatementConditions(const model::Conditions& conditions) {
  for (const auto& [name, fields] : conditions) {
    auto op = OperatorFactory(name);
    if (!op) return op.error();
    if (Error err = (*op)->Validate(fields)) return err;
  }
  return {};
}

Error ValidatePolicy(const model::Policy& policy) {
  if (Error err = model::ValidateAuthEntityID(policy.DisplayName)) return err;
  for (const auto& st : policy.Statement) {
    for (const auto& action : st.Action) {
      if (Error err = model::ValidateActionName(action)) return err;
    }
    // One Resource text can stand for several resources, so it is split first and each entry is
    // checked as an ARN of its own.
    auto resources = ParsePolicyResourceAsList(st.Resource);
    if (!resources) return resources.error();
    for (const auto& r : *resources) {
      if (Error err = model::ValidateArn(r)) return err;
    }
    if (Error err = model::ValidateStatementEffect(st.Effect)) return err;
    if (Error err = ValidateStatementConditions(st.Condition)) return err;
  }
  return {};
}

}  // namespace vexmor::auth
