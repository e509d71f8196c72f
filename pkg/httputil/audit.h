#pragma once
// The per-request audit record, the audit event handed to an installed emitter, and the masking
// of repository, ref and path log fields for clients from restricted networks. Both the emitter
// and the redaction settings are empty unless installed at start-up; then nothing is emitted and
// no field is changed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httputil/ip_networks.h"
#include "pkg/httputil/request.h"

namespace vexmor::httputil {

struct AuditContext {
  std::string user{};
  std::string principal_type{};
  std::string subject{};
  std::string session_id{};
  std::string repository{};
  std::string ref{};
  std::string operation_id{};
};

// The request's record, shared by every holder of its context; null when there is none.
AuditContext* GetAuditContext(const Context& ctx);
// ctx itself when it already holds a record, else a child holding a new, empty one.
Context WithAuditContext(const Context& ctx);
// Each does nothing when the context holds no record. SetAuditPrincipal also sets user = subject.
void SetAuditPrincipal(const Context& ctx, std::string_view principal_type, std::string_view subject,
                       std::string_view session_id);
void SetAuditRepository(const Context& ctx, std::string_view repository);
void SetAuditRef(const Context& ctx, std::string_view ref);
void SetAuditOperationID(const Context& ctx, std::string_view operation_id);

struct AuditEvent {
  std::chrono::system_clock::time_point time{};
  std::string method{};
  std::string path{};
  int status_code = 0;
  std::string request_id{};
  std::string service_name{};
  AuditContext audit{};  // the request's record; empty when it has none
  std::string source_ip{};
  std::string client{};
};

using AuditEmitter = std::function<void(const AuditEvent&)>;
void SetAuditEmitter(AuditEmitter emitter);
// Whether an emitter is installed; without one, requests need no audit record.
bool AuditEmitterInstalled();

// Hands the request's event to the installed emitter, on the caller's task. status_code 0 means
// the handler wrote none (200). service_name is the logging middleware's configured
// "service_name" when that is a text; client is the request's vexmor client (request logging).
void emitAuditEvent(const Request& request, std::chrono::system_clock::time_point start, int status_code,
                    std::string_view request_id, std::optional<std::string_view> service_name, std::string_view client);

struct AuditLogRedactionConfig {
  IPNetworks restricted{};
  int visible_chars = 0;  // leading characters left visible in a masked value
};
void SetAuditLogRedaction(std::optional<AuditLogRedactionConfig> config);

// The request context's log fields as redaction reads and writes them: text values only.
class AuditLogFields {
 public:
  virtual ~AuditLogFields() = default;
  // The field's value when it is a text, else nullopt.
  virtual std::optional<std::string> Text(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// For a client inside the restricted networks, masks "repository", "ref" and "path" in the
// request's log fields (keeping the originals under "_repository", "_ref", "_path"). fields is null
// when the request's context carries no log fields.
void redactAuditLogFields(const Request& request, AuditLogFields* fields);
// The same with explicit settings.
void RedactAuditLogFields(const AuditLogRedactionConfig& config, const Request& request, AuditLogFields* fields);

// A path split at its first resource marker ("/repositories/", "/datasets/") and an optional
// reference marker right after the resource name.
struct urlPathMatch {
  std::string_view path{};
  size_t resource_start = 0;  // first character of the resource name
  std::string_view resource{};
  std::string_view ref_marker{};  // empty without a ref
  std::string_view ref{};
  std::string_view rest{};  // what follows the last matched name

  // The resource name, the ref (when there is one), and the rest without one leading "/" when
  // that is not empty.
  std::vector<std::string_view> values() const;
  std::string rebuild(int visible) const;
};
std::optional<urlPathMatch> parseURLPath(std::string_view path);

// A text of more than `visible` characters cut to its first `visible` characters plus "***".
std::string MaskAuditValue(std::string_view value, int visible);

}  // namespace vexmor::httputil
