#pragma once
// The permission trees that callers hand to authorisation, and the check of action names.

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::permissions {

inline const Error ErrInvalidAction = errors::New("invalid action");
inline const Error ErrInvalidServiceName = errors::New("invalid service name");

// An action ("fs:ListMirrors": a service, a colon, an action) on a resource ARN.
struct Permission {
  std::string Action{};
  std::string Resource{};
};

enum NodeType : int {
  NodeTypePermission = 0,  // a leaf: its own Permission
  NodeTypeOr = 1,          // any of Nodes
  NodeTypeAnd = 2,         // all of Nodes
  NodeTypePrefix = 3,      // the action on everything under the resource prefix of Permission
};

// One node of a tree built for one request. Leaf and prefix nodes use Permission; OR and AND use
// Nodes, in order.
struct Node {
  NodeType Type = NodeTypePermission;
  ::vexmor::permissions::Permission Permission{};
  std::vector<Node> Nodes{};
};

// No error when name is a known service, one ":" and anything (even nothing) after it. Otherwise
// "<name>: invalid action" (not exactly one colon) or "<name>: invalid service name".
Error IsValidAction(std::string_view name);

}  // namespace vexmor::permissions
