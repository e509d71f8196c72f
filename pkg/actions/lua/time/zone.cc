/*
 * Turns TZif bytes into a Zone and answers which offset and abbreviation hold at a given second.
 * LoadZone finds a name in the system directories, ParseTZif decodes the bytes through the
 * bounds-checked Reader, and Lookup searches the resulting transitions, passing to ApplyRule from
 * the last one on. ParseTZif and UTCZone both put a transition at kDawn first, which Lookup relies
 * on to have an answer for early times. Loaded zones are immutable and shared through a
 * mutex-guarded cache, while UTC and Local are held in statics set on first use.
 */
#include "pkg/actions/lua/time/zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace vexmor::actions::lua::time {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The smallest int64, so no time sorts before a transition placed here.
constexpr int64_t kDawn = std::numeric_limits<int64_t>::min();
constexpr size_t kMaxFileSize = 1 << 20;

// --- TZif ---

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Skip(size_t n) {
    if (n > data_.size()) return false;
    data_.remove_prefix(n);
    return true;
  }
  std::optional<std::string_view> Take(size_t n) {
    if (n > data_.size()) return std::nullopt;
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  std::optional<int64_t> BigEndian(size_t width) {
    auto bytes = Take(width);
    if (!bytes) return std::nullopt;
    uint64_t v = 0;
    for (unsigned char c : *bytes) v = v << 8 | c;
    // Four-byte values are sign-extended through int32, so FF FF FF FF reads as -1 and not as
    // 4294967295. Both offsets and version 1 times need this.
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

Error BadData() { return errors::New("time: invalid location data"); }

struct Counts {
  size_t isut, isstd, leap, time, type, chars;
};

// Reads the 44-byte header: 4 of magic, 1 of version, 15 reserved and six 4-byte counts, and
// leaves r at the first data byte. The counts are taken in file order, which is also the field
// order of Counts.
std::optional<Counts> ReadHeader(Reader& r, char* version) {
  auto magic = r.Take(4);
  if (!magic || *magic != "TZif") return std::nullopt;
  auto v = r.Take(1);
  if (!v || !r.Skip(15)) return std::nullopt;
  *version = (*v)[0];
  size_t n[6];
  for (size_t& count : n) {
    auto c = r.BigEndian(4);
    // A count with its top bit set reads as negative and is refused, so the size sums built from
    // the counts stay far below the 64-bit range.
    if (!c || *c < 0) return std::nullopt;
    count = static_cast<size_t>(*c);
  }
  return Counts{n[0], n[1], n[2], n[3], n[4], n[5]};
}

// --- POSIX TZ rules (the footer), as tzcode and Go read them ---

struct Rule {
  enum Kind { kJulian, kDayOfYear, kMonthWeekDay } kind;
  int day = 0, week = 0, month = 0;
  int64_t time = 7200;  // seconds after local midnight
};

// Takes a zone name off the front of s: either quoted, as <+03> giving +03, or a run of at least
// three ASCII letters. On failure s is left unmoved.
std::optional<std::string_view> RuleName(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    const size_t end = s.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view name = s.substr(1, end - 1);
    s.remove_prefix(end + 1);
    return name;
  }
  size_t n = 0;
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) n++;
  if (n < 3) return std::nullopt;
  std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

std::optional<int64_t> RuleNumber(std::string_view& s, int64_t max) {
  int64_t v = 0;
  size_t n = 0;
  for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; n++) {
    v = v * 10 + (s[n] - '0');
    // Checked after each digit, so a long run of digits is refused before v can overflow.
    if (v > max) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<int64_t> RuleOffset(std::string_view& s) {
  int64_t sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  // Up to a week of hours is accepted because the same syntax gives the switch time of a rule,
  // which may be negative or past 24:00. As an example, -3:30 gives -(3 * 3600 + 30 * 60) =
  // -12600.
  auto hours = RuleNumber(s, 24 * 7);
  if (!hours) return std::nullopt;
  int64_t v = *hours * 3600;
  for (int64_t unit : {60, 1}) {
    if (s.empty() || s[0] != ':') break;
    s.remove_prefix(1);
    auto part = RuleNumber(s, 59);
    if (!part) return std::nullopt;
    v += *part * unit;
  }
  return sign * v;
}

// Reads one switch date in the form Jn (1 to 365), n (0 to 365) or Mm.w.d (d = 0 is Sunday), with
// an optional /time after it. Text beyond that stays in s for ApplyRule to judge.
std::optional<Rule> RuleDate(std::string_view& s) {
  Rule r{};
  r.time = 7200;
  if (s.empty()) return std::nullopt;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    auto d = RuleNumber(s, 365);
    if (!d || *d < 1) return std::nullopt;
    r.kind = Rule::kJulian;
    r.day = static_cast<int>(*d);
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    auto m = RuleNumber(s, 12);
    if (!m || *m < 1 || s.empty() || s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    auto w = RuleNumber(s, 5);
    if (!w || *w < 1 || s.empty() || s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    auto d = RuleNumber(s, 6);
    if (!d) return std::nullopt;
    r.kind = Rule::kMonthWeekDay;
    r.month = static_cast<int>(*m);
    r.week = static_cast<int>(*w);
    r.day = static_cast<int>(*d);
  } else {
    auto d = RuleNumber(s, 365);
    if (!d) return std::nullopt;
    r.kind = Rule::kDayOfYear;
    r.day = static_cast<int>(*d);
  }
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    auto t = RuleOffset(s);
    if (!t) return std::nullopt;
    r.time = *t;
  }
  return r;
}

// Seconds from the start of year (UTC) to the moment rule names, in a zone off seconds east.
int64_t RuleTime(int64_t year, const Rule& r, int64_t off) {
  int64_t day = 0;
  switch (r.kind) {
    // Jn doesn't count February 29, so from day 60 on a leap year adds one: J60 is March 1 in
    // every year.
    case Rule::kJulian: day = r.day - 1 + (IsLeap(year) && r.day >= 60 ? 1 : 0); break;
    case Rule::kDayOfYear: day = r.day; break;
    case Rule::kMonthWeekDay: {
      const int64_t first = DaysFromCivil(year, static_cast<unsigned>(r.month), 1);
      const int64_t dow = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
      // Zero-based day of the month of the first wanted weekday. For M3.2.0 in 2024, March 1 is a
      // Friday (5), so d = (0 - 5 + 7) % 7 = 2, March 3, and the loop below moves it to 9, March
      // 10.
      int64_t d = (r.day - dow + 7) % 7;
      // Stops before leaving the month, so week 5 means the last such weekday even where there are
      // only four.
      for (int i = 1; i < r.week && d + 7 < DaysIn(static_cast<unsigned>(r.month), year); i++) d += 7;
      day = first - DaysFromCivil(year, 1, 1) + d;
      break;
    }
  }
  return day * kSecondsPerDay + r.time - off;
}

// Evaluates a rule such as EST5EDT,M3.2.0,M11.1.0 at sec. Returns nothing when the text doesn't
// parse, and Lookup then keeps the last transition's type. The abbreviation is a view into s, so
// the rule's owner must outlive the result.
std::optional<ZoneAt> ApplyRule(std::string_view s, int64_t sec) {
  auto std_name = RuleName(s);
  if (!std_name) return std::nullopt;
  auto std_offset = RuleOffset(s);
  if (!std_offset) return std::nullopt;
  const int64_t std_off = -*std_offset;  // the rule counts west, zones east
  // No daylight name means one offset all year: JST-9 gives 32400.
  if (s.empty() || s[0] == ',') return ZoneAt{static_cast<int32_t>(std_off), *std_name};
  auto dst_name = RuleName(s);
  if (!dst_name) return std::nullopt;
  // Daylight time is an hour ahead of standard unless the rule gives its own offset.
  int64_t dst_off = std_off + 3600;
  if (!s.empty() && s[0] != ',' && s[0] != ';') {
    auto o = RuleOffset(s);
    if (!o) return std::nullopt;
    dst_off = -*o;
  }
  // Names without dates get default dates: the second Sunday of March to the first Sunday of
  // November.
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',' && rules[0] != ';') return std::nullopt;
  rules.remove_prefix(1);
  auto start = RuleDate(rules);
  if (!start || rules.empty() || rules[0] != ',') return std::nullopt;
  rules.remove_prefix(1);
  auto end = RuleDate(rules);
  if (!end || !rules.empty()) return std::nullopt;

  // Division rounded down, so second -1 falls on day -1 (1969-12-31) and not on day 0.
  const int64_t days = sec >= 0 ? sec / kSecondsPerDay : (sec - kSecondsPerDay + 1) / kSecondsPerDay;
  const int64_t year = CivilFromDays(days).year;
  const int64_t year_sec = sec - DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  // Each switch is given by the clock in force just before it: the start in standard time, the end
  // in daylight time.
  int64_t start_sec = RuleTime(year, *start, std_off), end_sec = RuleTime(year, *end, dst_off);
  ZoneAt standard{static_cast<int32_t>(std_off), *std_name}, daylight{static_cast<int32_t>(dst_off), *dst_name};
  if (end_sec < start_sec) {  // the southern hemisphere: daylight time spans the new year
    std::swap(start_sec, end_sec);
    std::swap(standard, daylight);
  }
  // Start is inclusive and end exclusive, so the switching second already has the new offset.
  return year_sec < start_sec || year_sec >= end_sec ? standard : daylight;
}

// --- Loading ---

constexpr const char* kSources[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/",
                                    "/etc/zoneinfo/"};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte of room beyond the limit tells a file of exactly kMaxFileSize bytes, which is
  // accepted, from a longer one, which is refused.
  std::string data(kMaxFileSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  const auto n = static_cast<size_t>(in.gcount());
  if (n > kMaxFileSize || in.bad()) return std::nullopt;
  data.resize(n);
  return data;
}

// Built with one type and the kDawn transition, so Lookup needs no special case for UTC.
std::shared_ptr<const Zone> UTCZone(std::string name) {
  auto zone = std::make_shared<Zone>();
  zone->name = std::move(name);
  zone->types.push_back({0, false, "UTC"});
  zone->transitions.push_back({kDawn, 0});
  return zone;
}

// An unset TZ reads /etc/localtime, while an empty one means UTC. A zone that can't be read or
// parsed also ends as UTC under the name Local, so this has no error to return.
std::shared_ptr<const Zone> LoadLocal() {
  const char* tz = std::getenv("TZ");
  std::optional<std::string> data;
  if (tz == nullptr) {
    data = ReadFile("/etc/localtime");
  } else {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.starts_with('/')) {
      data = ReadFile(std::string(name));
    } else if (!name.empty() && name != "UTC" && name.find("..") == std::string_view::npos) {
      for (const char* dir : kSources) {
        // The first readable file ends the search, whether or not it parses later.
        if ((data = ReadFile(dir + std::string(name)))) break;
      }
    }
  }
  if (data) {
    if (auto zone = ParseTZif("Local", *data)) return *zone;
  }
  return UTCZone("Local");
}

}  // namespace

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  // Indexed by month - 1, so month must be 1 to 12.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's algorithms, for any year an int64 of seconds can reach.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: for June, m = 3
  // gives 461 / 5 = 92 = 31 + 30 + 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
  // latter gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based year and 400-year era.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of an era, 146096, still gives
  // year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

Result<std::shared_ptr<const Zone>> ParseTZif(std::string name, std::string_view data) {
  Reader r(data);
  char version = 0;
  auto counts = ReadHeader(r, &version);
  if (!counts) return Fail(BadData());
  size_t time_width = 4;
  if (version >= '2') {
    // Skip the 32-bit block for the 64-bit one that follows it.
    const Counts& c = *counts;
    // In this block a transition takes 5 bytes (a 4-byte time and a 1-byte index), a type 6 and a
    // leap second 8. The second block has its own header and counts, which replace these.
    if (!r.Skip(c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut)) return Fail(BadData());
    char v2 = 0;
    counts = ReadHeader(r, &v2);
    if (!counts) return Fail(BadData());
    time_width = 8;
  }
  const Counts& c = *counts;
  // Transitions name their type by one byte, so more than 256 types could not be addressed.
  if (c.type == 0 || c.type > 256 || (c.isstd != 0 && c.isstd != c.type) || (c.isut != 0 && c.isut != c.type)) {
    return Fail(BadData());
  }
  auto zone = std::make_shared<Zone>();
  zone->name = std::move(name);
  std::vector<int64_t> times(c.time);
  for (int64_t& t : times) {
    auto v = r.BigEndian(time_width);
    if (!v) return Fail(BadData());
    t = *v;
  }
  auto indices = r.Take(c.time);
  if (!indices) return Fail(BadData());
  // Holds a type until the abbreviation table, which comes later in the file, has been read.
  struct RawType {
    int32_t offset;
    bool dst;
    size_t abbr;
  };
  std::vector<RawType> raw(c.type);
  for (RawType& t : raw) {
    auto off = r.BigEndian(4);
    auto rest = r.Take(2);
    if (!off || !rest) return Fail(BadData());
    t = {static_cast<int32_t>(*off), (*rest)[0] != 0, static_cast<unsigned char>((*rest)[1])};
  }
  auto chars = r.Take(c.chars);
  if (!chars || !r.Skip(c.leap * (time_width + 4) + c.isstd + c.isut)) return Fail(BadData());
  for (const RawType& t : raw) {
    if (t.abbr >= chars->size()) return Fail(BadData());
    // Abbreviations share one table of NUL-terminated names: in LMT, NUL, EST, NUL, index 4 gives
    // EST.
    const std::string_view from = chars->substr(t.abbr);
    zone->types.push_back({t.offset, t.dst, std::string(from.substr(0, from.find('\0')))});
  }
  for (size_t i = 0; i < times.size(); i++) {
    const auto type = static_cast<unsigned char>((*indices)[i]);
    // Times must rise strictly, since Lookup's binary search depends on their order.
    if (type >= zone->types.size() || (i > 0 && times[i] <= times[i - 1])) return Fail(BadData());
    zone->transitions.push_back({times[i], type});
  }
  if (version >= '2') {
    std::string_view footer = r.rest();
    if (footer.size() >= 2 && footer[0] == '\n') {
      footer.remove_prefix(1);
      // The rule stands between two newlines. Version 1 data has no footer and leaves it empty.
      zone->rule = std::string(footer.substr(0, footer.find('\n')));
    }
  }
  // Before the first transition: the first standard-time type, as Go picks it.
  uint8_t first = 0;
  bool first_used = false;
  // When no transition leads to type 0, that type is taken to describe the time before the first
  // transition, and first stays 0.
  for (const auto& t : zone->transitions) first_used |= t.type == 0;
  if (first_used) {
    first = static_cast<uint8_t>(
        std::find_if(zone->types.begin(), zone->types.end(), [](auto& t) { return !t.is_dst; }) - zone->types.begin());
    if (first >= zone->types.size()) first = 0;
    if (!zone->transitions.empty() && zone->types[zone->transitions[0].type].is_dst) {
      // When the first transition enters daylight time, the nearest standard type listed before it
      // is preferred to the first one in the list.
      for (int i = zone->transitions[0].type - 1; i >= 0; i--) {
        if (!zone->types[static_cast<size_t>(i)].is_dst) {
          first = static_cast<uint8_t>(i);
          break;
        }
      }
    }
  }
  // Added after the choice above, which looks at the file's own first transition.
  zone->transitions.insert(zone->transitions.begin(), {kDawn, first});
  return std::shared_ptr<const Zone>(std::move(zone));
}

ZoneAt Lookup(const Zone& zone, int64_t sec) {
  const auto& tx = zone.transitions;
  size_t lo = 0, hi = tx.size();
  // Keeps tx[lo].when <= sec, and sec < tx[hi].when while hi is inside the list, so lo ends at the
  // last transition not after sec.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sec < tx[mid].when)
      hi = mid;
    else
      lo = mid;
  }
  if (lo == tx.size() - 1 && !zone.rule.empty()) {
    if (auto at = ApplyRule(zone.rule, sec)) return *at;
  }
  const ZoneType& type = zone.types[tx[lo].type];
  // The abbreviation is a view into zone, so the caller must keep the zone alive while using it.
  return {type.offset, type.abbreviation};
}

Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  static const std::shared_ptr<const Zone> kUTC = UTCZone("UTC");
  if (name.empty() || name == "UTC") return kUTC;
  if (name == "Local") {
    // Read on the first request for Local; a later change of TZ has no effect in this process.
    static const std::shared_ptr<const Zone> kLocal = LoadLocal();
    return kLocal;
  }
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Fail(errors::New("time: invalid location name"));
  }
  // Successful loads are kept, up to a bound: a script chooses the names.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  // A NUL would cut the path short when the file is opened, so such a name goes straight to the
  // unknown zone error.
  if (name.find('\0') == std::string_view::npos) {
    for (const char* dir : kSources) {
      auto data = ReadFile(dir + std::string(name));
      if (!data) continue;
      auto zone = ParseTZif(std::string(name), *data);
      // A file that doesn't parse ends the search; the directories after it are not tried.
      if (!zone) break;
      std::lock_guard lock(mu);
      // Files are read without the lock, so two threads may load the same name at once; emplace
      // keeps the first entry and both get an equal zone. Once the cache is full, a new zone is
      // still returned but read again on each request.
      if (cache.size() < 1024) cache.emplace(std::string(name), *zone);
      return *zone;
    }
  }
  return Fail(errors::New("unknown time zone " + std::string(name)));
}

}  // namespace vexmor::actions::lua::time
