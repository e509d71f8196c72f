#pragma once
// Conditions of policy statements: where request attributes come from, the six operators, and
// the validation of a policy before it is stored. Operators and attribute sources hold no mutable
// state; evaluation and validation run concurrently without locks.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/model/model.h"
#include "pkg/auth/service.h"

namespace vexmor::auth {

// A fixed map of attributes; ErrAttributeNotFound for any other name.
class StaticAttributes final : public ConditionAttributes {
 public:
  explicit StaticAttributes(std::map<std::string, std::string, std::less<>> fields) : Fields(std::move(fields)) {}
  Result<std::string> Get(std::string_view name) const override;

  const std::map<std::string, std::string, std::less<>> Fields;
};

// Asks each present source in order; the first answer that is not ErrAttributeNotFound wins.
class ChainAttributes final : public ConditionAttributes {
 public:
  explicit ChainAttributes(std::vector<const ConditionAttributes*> attrs) : attrs_(std::move(attrs)) {}
  Result<std::string> Get(std::string_view name) const override;

 private:
  std::vector<const ConditionAttributes*> attrs_;  // entries may be null; not owned
};

using ConditionFields = std::map<std::string, std::vector<std::string>>;

class ConditionOperator {
 public:
  virtual ~ConditionOperator() = default;
  // Whether every field holds. A missing attribute makes the operator false, not an error.
  virtual Result<bool> Evaluate(const ConditionFields& fields, const ConditionAttributes* attrs) const = 0;
  virtual Error Validate(const ConditionFields& fields) const = 0;
};

// "StringEquals", "StringNotEquals", "StringLike", "StringNotLike", "IpAddress", "NotIpAddress",
// matched exactly; anything else is "unsupported condition operator: <name>".
Result<std::unique_ptr<ConditionOperator>> OperatorFactory(std::string_view name);

// Whether all of a statement's conditions hold. No conditions hold; conditions without attributes
// are ErrInvalidAttributes.
Result<bool> EvaluateConditions(const model::Conditions& conditions, const ConditionAttributes* attrs);

Error ValidateStatementConditions(const model::Conditions& conditions);
// The first problem of the policy's name, actions, resources, effects and conditions, in order.
Error ValidatePolicy(const model::Policy& policy);

}  // namespace vexmor::auth
