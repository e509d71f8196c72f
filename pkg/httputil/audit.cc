/*
 * Keeps a mutable audit record in the request's context, hands audit events to a process-wide
 * emitter, and masks repository, ref and path log fields. The setters reach the record through the
 * context, so WithAuditContext has to run before them. Emitter and redaction settings sit in two
 * slots under one mutex, each with an atomic flag that lets a request leave without locking. For a
 * path, parseURLPath splits it into views, values() supplies the texts whose lengths limit the
 * visible count, and rebuild() joins the masked parts.
 */
#include "pkg/httputil/audit.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pkg/httputil/client_ip.h"
#include "pkg/logging/logging.h"
#include "platform/text/utf8.h"

namespace vexmor::httputil {

namespace {

// The context holds a shared_ptr, so child contexts reach the same record and a write through one
// of them is seen through the parent too.
const ContextKey<std::shared_ptr<AuditContext>> kAuditContextKey;

std::mutex g_audit_mu;
// Whether the slots hold anything, read without the lock: most processes install neither, and
// every request asks.
std::atomic<bool> g_emitter_set{false};
std::atomic<bool> g_redaction_set{false};
// Allocated once and never freed, so the slot stays usable even while static objects are destroyed
// at exit. Hold g_audit_mu for every read or write of it; the same goes for RedactionSlot.
AuditEmitter& EmitterSlot() {
  static auto* emitter = new AuditEmitter();
  return *emitter;
}
std::shared_ptr<const AuditLogRedactionConfig>& RedactionSlot() {
  static auto* config = new std::shared_ptr<const AuditLogRedactionConfig>();
  return *config;
}

constexpr std::string_view kResourceMarkers[] = {"/repositories/", "/datasets/"};
// None of these is a prefix of another, so at most one can match at a given position and their
// order does not matter.
constexpr std::string_view kReferenceMarkers[] = {"/refs/", "/branches/", "/commits/", "/tags/"};

// Byte length of the first n characters.
size_t PrefixBytes(std::string_view s, size_t n) {
  // Stops at the end of s when n exceeds its character count. For "héllo" and n = 2 the widths are
  // 1 and 2, so the result is 3 bytes.
  size_t bytes = 0;
  for (; n > 0 && bytes < s.size(); --n) bytes += text::DecodeRune(s.substr(bytes)).width;
  return bytes;
}

// The name ends at the next "/" or at the end of the path. start may equal path.size(), which
// gives an empty name, but must not be larger, as substr would throw.
std::string_view NameAt(std::string_view path, size_t start) {
  const size_t end = path.find('/', start);
  return path.substr(start, (end == std::string_view::npos ? path.size() : end) - start);
}

}  // namespace

AuditContext* GetAuditContext(const Context& ctx) {
  const auto* held = ctx.Value(kAuditContextKey);
  return held != nullptr ? held->get() : nullptr;
}

Context WithAuditContext(const Context& ctx) {
  // Keeping an existing record preserves what was already written to it.
  if (GetAuditContext(ctx) != nullptr) return ctx;
  return context::WithValue(ctx, kAuditContextKey, std::make_shared<AuditContext>());
}

void SetAuditPrincipal(const Context& ctx, std::string_view principal_type, std::string_view subject,
                       std::string_view session_id) {
  if (AuditContext* a = GetAuditContext(ctx)) {
    a->principal_type = principal_type;
    a->subject = subject;
    a->session_id = session_id;
    a->user = subject;
  }
}

void SetAuditRepository(const Context& ctx, std::string_view repository) {
  if (AuditContext* a = GetAuditContext(ctx)) a->repository = repository;
}

void SetAuditRef(const Context& ctx, std::string_view ref) {
  if (AuditContext* a = GetAuditContext(ctx)) a->ref = ref;
}

void SetAuditOperationID(const Context& ctx, std::string_view operation_id) {
  if (AuditContext* a = GetAuditContext(ctx)) a->operation_id = operation_id;
}

void SetAuditEmitter(AuditEmitter emitter) {
  std::lock_guard lock(g_audit_mu);
  // The flag is computed before the move below takes the function out of emitter. Readers treat it
  // as a hint: after seeing it set they still lock and test the slot itself.
  g_emitter_set.store(static_cast<bool>(emitter), std::memory_order_release);
  EmitterSlot() = std::move(emitter);
}

bool AuditEmitterInstalled() {
  if (!g_emitter_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_audit_mu);
  return static_cast<bool>(EmitterSlot());
}

void emitAuditEvent(const Request& request, std::chrono::system_clock::time_point start, int status_code,
                    std::string_view request_id, std::optional<std::string_view> service_name,
                    std::string_view client) {
  if (!g_emitter_set.load(std::memory_order_acquire)) return;
  AuditEmitter emitter;
  {
    // The emitter is copied under the lock and called after its release, so a slow one does not
    // hold up other requests and one that calls SetAuditEmitter does not deadlock. An emitter just
    // replaced can therefore still receive this event.
    std::lock_guard lock(g_audit_mu);
    emitter = EmitterSlot();
  }
  if (!emitter) return;
  // source_ip is the address stored in the context, or remote_addr unchanged, port included, when
  // none is stored.
  AuditEvent event{.time = start,
                   .method = request.method,
                   .path = request.target,
                   .status_code = status_code == 0 ? 200 : status_code,
                   .request_id = std::string(request_id),
                   .service_name = std::string(service_name.value_or("")),
                   .source_ip = ClientIPOr(request.context, request.remote_addr),
                   .client = std::string(client)};
  // A copy, so setters called later do not alter an event the emitter has kept.
  if (const AuditContext* a = GetAuditContext(request.context)) event.audit = *a;
  emitter(event);
}

void SetAuditLogRedaction(std::optional<AuditLogRedactionConfig> config) {
  // Null means redaction is off. A redaction already running holds its own reference and finishes
  // with the old settings.
  auto next = config ? std::make_shared<const AuditLogRedactionConfig>(*std::move(config)) : nullptr;
  std::lock_guard lock(g_audit_mu);
  g_redaction_set.store(next != nullptr, std::memory_order_release);
  RedactionSlot() = std::move(next);
}

std::string MaskAuditValue(std::string_view value, int visible) {
  // A negative count acts as 0: a non-empty value becomes "***", while an empty one stays empty.
  const auto n = static_cast<size_t>(std::max(visible, 0));
  if (text::RuneCount(value) <= n) return std::string(value);
  return std::string(value.substr(0, PrefixBytes(value, n))) + "***";
}

std::optional<urlPathMatch> parseURLPath(std::string_view path) {
  // npos is the largest size_t, so it means "none yet" and also makes a marker that is not found
  // fail the comparison below.
  size_t best = std::string_view::npos;
  std::string_view marker;
  for (std::string_view m : kResourceMarkers) {
    const size_t at = path.find(m);
    if (at < best) {
      best = at;
      marker = m;
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  // The match holds views into path, so the caller's text must outlive it.
  urlPathMatch match{.path = path, .resource_start = best + marker.size()};
  match.resource = NameAt(path, match.resource_start);
  size_t after = match.resource_start + match.resource.size();
  // Only a marker directly after the resource name counts. In "/repositories/r/commits/c1" the ref
  // is "c1"; a marker further along stays part of rest.
  for (std::string_view m : kReferenceMarkers) {
    if (path.substr(after).starts_with(m)) {
      match.ref_marker = m;
      match.ref = NameAt(path, after + m.size());
      after += m.size() + match.ref.size();
      break;
    }
  }
  // NameAt stops at a "/" or at the end, so rest is either empty or begins with "/".
  match.rest = path.substr(after);
  return match;
}

std::vector<std::string_view> urlPathMatch::values() const {
  // The resource can be empty, as for a path ending in "/repositories/"; RedactAuditLogFields
  // skips empty values.
  std::vector<std::string_view> out = {resource};
  if (!ref_marker.empty()) out.push_back(ref);
  std::string_view r = rest;
  if (r.starts_with('/')) r.remove_prefix(1);
  if (!r.empty()) out.push_back(r);
  return out;
}

std::string urlPathMatch::rebuild(int visible) const {
  // The prefix and the markers stay readable, and rest is masked as one value however many
  // segments it has: with 2 visible, "/objects/x" becomes "/ob***".
  std::string out(path.substr(0, resource_start));
  out += MaskAuditValue(resource, visible);
  if (!ref_marker.empty()) out.append(ref_marker).append(MaskAuditValue(ref, visible));
  if (rest.starts_with('/')) {
    out.append("/").append(MaskAuditValue(rest.substr(1), visible));
  } else if (!rest.empty()) {
    out += MaskAuditValue(rest, visible);
  }
  return out;
}

void redactAuditLogFields(const Request& request, AuditLogFields* fields) {
  if (!g_redaction_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const AuditLogRedactionConfig> config;
  {
    std::lock_guard lock(g_audit_mu);
    config = RedactionSlot();
  }
  if (config) RedactAuditLogFields(*config, request, fields);
}

void RedactAuditLogFields(const AuditLogRedactionConfig& config, const Request& request, AuditLogFields* fields) {
  const std::string client_ip = ExtractClientIP(request.headers, request.remote_addr);
  const auto ip = ParseIP(client_ip);
  if (!ip) {
    logging::FromContext(request.context)
        .WithField("client_ip", client_ip)
        .Warn("Audit redaction: could not parse client IP; skipping redaction");
    return;
  }
  if (!config.restricted.Contains(*ip)) return;
  if (fields == nullptr) {
    logging::FromContext(request.context)
        .Debug("Audit redaction: restricted client IP but no log fields present; nothing to redact");
    return;
  }
  // An empty field is treated like a missing one, so it is neither masked nor given an underscore
  // copy.
  auto non_empty = [&](std::string_view key) {
    auto v = fields->Text(key);
    return v && !v->empty() ? v : std::nullopt;
  };
  const auto repository = non_empty("repository");
  const auto ref = non_empty("ref");
  const auto path = non_empty("path");
  // With a repository field present the path is not split but masked whole. The views in match
  // point into the local copy in path, so the Set calls below cannot disturb them.
  const auto match = path && !repository ? parseURLPath(*path) : std::nullopt;

  std::vector<std::string_view> candidates;
  if (repository) candidates.push_back(*repository);
  if (ref) candidates.push_back(*ref);
  if (match) {
    for (auto v : match->values()) candidates.push_back(v);
  } else if (path) {
    candidates.push_back(*path);
  }
  // The shortest value lowers the count for all of them: with 3 configured, "ab" and "main" give
  // 2, so "ab" stays whole and "main" becomes "ma***".
  int visible = config.visible_chars;
  bool any = false;
  for (auto c : candidates) {
    if (c.empty()) continue;
    any = true;
    visible = std::min(visible, static_cast<int>(text::RuneCount(c)));
  }
  // A negative visible_chars leaves the fields untouched here, unlike in MaskAuditValue, where it
  // counts as 0.
  if (!any || config.visible_chars < 0) {
    logging::FromContext(request.context)
        .Debug("Audit redaction: restricted client IP but no repository/ref/path values to redact");
    return;
  }
  if (repository) {
    fields->Set("_repository", *repository);
    fields->Set("repository", MaskAuditValue(*repository, visible));
  }
  if (ref) {
    fields->Set("_ref", *ref);
    fields->Set("ref", MaskAuditValue(*ref, visible));
  }
  if (path) {
    fields->Set("_path", *path);
    fields->Set("path", match ? match->rebuild(visible) : MaskAuditValue(*path, visible));
  }
}

}  // namespace vexmor::httputil
