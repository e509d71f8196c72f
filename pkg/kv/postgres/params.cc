// Connection strings, identifiers and the names derived from the table name.
#include <memory>
#include <set>

#include <libpq-fe.h>

#include "pkg/kv/postgres/postgres.h"
#include "platform/httpclient/url.h"

namespace vexmor::kv::postgres {

namespace {

// Puts the text of ErrDriverConfiguration in front of the message and also attaches it as a cause,
// so the kind of error is not carried by the wording alone.
Error ConfigurationError(std::string_view message) {
  return errors::WithCauses(fmt::format("{}: {}", ErrDriverConfiguration.Message(), message), {ErrDriverConfiguration});
}

// The parameter names the client library understands.
const std::set<std::string, std::less<>>& KnownKeywords() {
  // Built once, on first use, and never freed, so the reference returned stays valid for the life
  // of the process.
  static const auto* known = [] {
    auto* names = new std::set<std::string, std::less<>>;
    // The names are copied into the set because this array is freed when the lambda returns.
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconndefaults(), &PQconninfoFree);
    for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o) names->insert(o->keyword);
    return names;
  }();
  return *known;
}

bool IsURL(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

Result<std::string> PercentDecode(std::string_view s) {
  auto decoded = httpclient::Unescape(s);
  if (!decoded) return Fail(ConfigurationError("invalid percent-encoded token in URI query parameter"));
  return decoded;
}

// The connection string with its password masked, for texts of the client library that echo it.
std::string Redacted(std::string_view connection_string) {
  std::string s(connection_string);
  if (IsURL(s)) {
    const size_t authority = s.find("://") + 3;
    const size_t at = s.rfind('@', s.find_first_of("/?", authority));
    if (at != std::string::npos && at > authority) {
      const size_t colon = s.find(':', authority);
      if (colon < at) s.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  for (size_t pos = 0; (pos = s.find("password=", pos)) != std::string::npos;) {
    pos += 9;
    const size_t end = s.find_first_of("& \t\n", pos);
    s.replace(pos, (end == std::string::npos ? s.size() : end) - pos, "xxxxx");
  }
  return s;
}

Result<ConnConfig> SplitURL(std::string_view url) {
  ConnConfig out;
  const size_t q = url.find('?');
  out.conninfo = std::string(url.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string kept;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The test for npos is needed: npos + 1 wraps to 0, and the last parameter would be read again
    // without end. A trailing "&" is accepted, but an empty part, as in "a=1&&b=2", fails the
    // separator check below.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return Fail(ConfigurationError("missing key/value separator \"=\" in URI query parameter"));
    }
    auto name = PercentDecode(part.substr(0, eq));
    if (!name) return Fail(name.error());
    if (KnownKeywords().contains(*name)) {
      kept += kept.empty() ? "" : "&";
      // Kept in its encoded form, because the library decodes the URL itself.
      kept += part;
      continue;
    }
    auto value = PercentDecode(part.substr(eq + 1));
    if (!value) return Fail(value.error());
    // When a name is repeated, the last value wins.
    out.runtime_params[*name] = *value;
  }
  if (!kept.empty()) out.conninfo += "?" + kept;
  return out;
}

// The key=value form, read as the client library reads it: blanks separate pairs, blanks around "="
// are allowed, a value may be single-quoted, and a backslash escapes the next character.
Result<ConnConfig> SplitKeyValues(std::string_view s) {
  ConnConfig out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  auto skip_spaces = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  for (;;) {
    skip_spaces();
    if (i >= s.size()) break;
    const size_t name_start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') ++i;
    const std::string name(s.substr(name_start, i - name_start));
    skip_spaces();
    if (i >= s.size() || s[i] != '=') {
      return Fail(ConfigurationError("missing \"=\" after a parameter name in connection info string"));
    }
    ++i;
    // Blanks after "=" are skipped before the value is read, so "a= b=1" gives a the value "b=1"
    // and not an empty one.
    skip_spaces();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      for (;;) {
        if (i >= s.size()) return Fail(ConfigurationError("unterminated quoted string in connection info string"));
        if (s[i] == '\'') {
          ++i;
          break;
        }
        // Steps over the backslash so that the next character is taken as it is, even a quote or a
        // blank. A backslash at the very end has nothing to escape and is kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    } else {
      while (i < s.size() && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    if (!KnownKeywords().contains(name)) {
      out.runtime_params[name] = value;
      continue;
    }
    std::string quoted;
    for (char c : value) {
      if (c == '\\' || c == '\'') quoted += '\\';
      quoted += c;
    }
    out.conninfo += fmt::format("{}{}='{}'", out.conninfo.empty() ? "" : " ", name, quoted);
  }
  return out;
}

}  // namespace

Result<ConnConfig> ParseConnectionString(std::string_view connection_string) {
  auto split = IsURL(connection_string) ? SplitURL(connection_string) : SplitKeyValues(connection_string);
  if (!split) return split;
  // The library's own parser has the last word on what it will accept.
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(split->conninfo.c_str(), &message);
  if (!options) {
    std::string text = message ? message : "out of memory";
    PQfreemem(message);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The library's text may repeat the string it was given, so both the full string and the
    // reduced one are looked for and replaced by their Redacted form.
    for (const std::string& echoed : {std::string(connection_string), split->conninfo}) {
      for (size_t pos = 0; !echoed.empty() && (pos = text.find(echoed, pos)) != std::string::npos;) {
        const std::string masked = Redacted(echoed);
        text.replace(pos, echoed.size(), masked);
        // Moves past the replacement. Where nothing was masked, the replacement equals the text
        // found, and searching from the same place would never end.
        pos += masked.size();
      }
    }
    return Fail(ConfigurationError(text));
  }
  // Run-time parameters the library does not know go to the server as settings of the session,
  // after whatever options the connection string gives; the table name is the driver's own.
  std::string server_options;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    // Copied now, because the array is freed just below.
    if (std::string_view(o->keyword) == "options" && o->val) server_options = o->val;
  }
  PQconninfoFree(options);
  bool extra = false;
  for (const auto& [name, value] : split->runtime_params) {
    if (name == kTableParameter) continue;
    extra = true;
    server_options += server_options.empty() ? "-c " : " -c ";
    for (char c : name + "=" + value) {
      if (c == ' ' || c == '\\' || c == '\t' || c == '\n') server_options += '\\';
      server_options += c;
    }
  }
  // Set only when a parameter was added; otherwise the options in conninfo stand as they are. When
  // set, it already begins with those options, so nothing given there is lost.
  if (extra) split->options = std::move(server_options);
  return split;
}

// Quotes a name for use in SQL text, where it cannot be a bound parameter. An embedded quote is
// doubled, so a"b becomes "a""b", and NUL characters are dropped.
std::string SanitizeIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Params parseStoreConfig(const std::map<std::string, std::string, std::less<>>& runtime_params,
                        const kvparams::Postgres& settings) {
  Params p;
  // Without the table parameter, TableName keeps the default from Params. The other runtime
  // parameters are not read here; ParseConnectionString has put them into the session options.
  if (auto it = runtime_params.find(kTableParameter); it != runtime_params.end()) p.TableName = it->second;
  p.SanitizedTableName = SanitizeIdentifier(p.TableName);
  p.ScanPageSize = kvparams::PostgresScanPageSize(settings);
  p.Metrics = settings.metrics;
  return p;
}

Result<std::string> generateAdvisoryLockID(std::string_view name) {
  // 32-bit FNV-1a: each byte is XORed in, then the hash is multiplied, wrapping modulo 2^32. The
  // result depends on the name alone, so separate processes get the same ID, though two names can
  // share one. Bytes are taken as unsigned, so those above 127 do not depend on the platform's
  // char.
  uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return std::to_string(hash);
}

std::vector<std::string> getTablePartitions(std::string_view table_name, int count) {
  std::vector<std::string> names;
  // A negative count cast to size_t would ask for a huge reservation, so it is raised to 0 and the
  // result is empty. For "t" and 3 the names are t_0, t_1 and t_2.
  names.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("{}_{}", table_name, i));
  return names;
}

}  // namespace vexmor::kv::postgres
