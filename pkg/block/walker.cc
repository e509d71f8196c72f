/*
 * Converts timestamps and listing entries to text and back. JSON and the one-line String form
 * share FormatUTC, while reading JSON goes through ParseRFC3339, which folds any zone offset into
 * the instant. Fields left out of the JSON when empty are read back as empty.
 */
#include "pkg/block/walker.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace vexmor::block {

namespace {

using namespace std::chrono;

// Date, time of day and the fraction (trailing zeros dropped, no dot when zero), in UTC.
std::string FormatUTC(Time t, char separator) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -0.5 s gives 0 and
  // -500000000, corrected to -1 and 500000000, which prints as 23:59:59.5 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine padded digits keep the leading zeros: 5 ms is 005000000 and prints as .005.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return FormatUTC(t, 'T') + "Z"; }

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(errors::Errorf("parse time \"{}\": not RFC 3339", text)); };
  std::tm tm{};
  int consumed = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // %n is not counted in the 6; it stores the length read, which must be 19 so that a shortened
  // field, as in "2024-1-02", is rejected.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return bad();
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are skipped. ".25" collects 25 in two digits and is scaled to
      // 250000000 below.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int hh = 0, mm = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) return bad();
    // 12:00 at +02:00 gives 7200, subtracted below to reach 10:00 UTC.
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return Time(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

std::string ObjectStoreEntry::String() const {
  return fmt::format("ObjectStoreEntry: {{Address:{}, RelativeKey:{}, ETag:{}, Size:{}, Mtime:{}}}", Address,
                     RelativeKey, ETag, Size, FormatUTC(Mtime, ' ') + " +0000 UTC");
}

void to_json(nlohmann::ordered_json& o, const ObjectStoreEntry& e) {
  // Insertion order is the output order, so the assignments below must keep their sequence.
  o = nlohmann::ordered_json::object();
  if (!e.FullKey.empty()) o["full_key"] = e.FullKey;
  if (!e.RelativeKey.empty()) o["relative_key"] = e.RelativeKey;
  if (!e.Address.empty()) o["address"] = e.Address;
  if (!e.ETag.empty()) o["etag"] = e.ETag;
  o["mtime"] = FormatRFC3339Nano(e.Mtime);
  o["size"] = e.Size;
  if (!e.Metadata.empty()) o["metadata"] = e.Metadata;
}

void from_json(const nlohmann::json& j, ObjectStoreEntry& e) {
  e = ObjectStoreEntry{};
  e.FullKey = j.value("full_key", "");
  e.RelativeKey = j.value("relative_key", "");
  e.Address = j.value("address", "");
  e.ETag = j.value("etag", "");
  e.Size = j.value("size", int64_t{0});
  if (j.contains("metadata")) e.Metadata = j.at("metadata").get<std::map<std::string, std::string>>();
  // mtime is the one required field: at() throws when it is absent, while value() above falls back
  // to a default. It is read last, so on failure e already holds the other fields.
  auto mtime = ParseRFC3339(j.at("mtime").get<std::string>());
  if (!mtime) throw nlohmann::json::type_error::create(302, mtime.error().Message(), &j);
  e.Mtime = *mtime;
}

}  // namespace vexmor::block
