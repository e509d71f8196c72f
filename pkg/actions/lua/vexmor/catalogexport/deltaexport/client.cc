/*
 * Turns typed read calls into GET requests: the public methods lay out path elements and query
 * parameters, and get hands them, with the session fixed at construction, to the in-process
 * sender. No status is examined here, so a 404 or a 500 comes back as an ordinary answer and the
 * caller must look at it. Object paths and prefixes lose a leading slash on the way, while the
 * after offset is passed on exactly as given.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

std::string ObjectPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

Result<clientAnswer> vexmorClient::get(std::vector<std::string_view> elements, vexmor::Query query) const {
  return vexmor::SendInProcess(session_, {"GET", std::move(elements), std::move(query), std::nullopt});
}

Result<clientAnswer> vexmorClient::StatObject(std::string_view repository, std::string_view ref,
                                              std::string_view path) const {
  return get({repository, "refs", ref, "objects", "stat"}, {{"path", ObjectPath(path)}});
}

Result<clientAnswer> vexmorClient::GetObject(std::string_view repository, std::string_view ref,
                                             std::string_view path) const {
  return get({repository, "refs", ref, "objects"}, {{"path", ObjectPath(path)}});
}

Result<clientAnswer> vexmorClient::ListObjects(std::string_view repository, std::string_view ref,
                                               std::string_view after, std::string_view prefix, int64_t amount) const {
  vexmor::Query query{{"amount", std::to_string(amount)}};
  if (!after.empty()) query.emplace("after", after);
  // The emptiness test runs before the slash is dropped, so a prefix of "/" is still sent, as an
  // empty parameter.
  if (!prefix.empty()) query.emplace("prefix", ObjectPath(prefix));
  return get({repository, "refs", ref, "objects", "ls"}, std::move(query));
}

Result<clientAnswer> vexmorClient::DiffRefs(std::string_view repository, std::string_view left_ref,
                                            std::string_view right_ref, std::string_view after, int64_t amount) const {
  vexmor::Query query;
  if (!after.empty()) query.emplace("after", after);
  // Zero or a negative amount leaves the parameter out, unlike ListObjects, which sends whatever
  // it is given.
  if (amount > 0) query.emplace("amount", std::to_string(amount));
  return get({repository, "refs", left_ref, "diff", right_ref}, std::move(query));
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
