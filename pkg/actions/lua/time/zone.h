#pragma once
// Time zones from the IANA database as the host installs it (TZif files under /usr/share/zoneinfo),
// read and applied as Go's time package does: transitions from the file, and after the last of
// them the POSIX TZ rule of the file's footer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::time {

struct ZoneType {
  int32_t offset;  // seconds east of UTC
  bool is_dst;
  std::string abbreviation;
};

struct Zone {
  std::string name;
  std::vector<ZoneType> types;  // never empty
  struct Transition {
    int64_t when;  // Unix seconds
    uint8_t type;
  };
  std::vector<Transition> transitions;  // ascending; never empty (a first one at the dawn of time)
  std::string rule;                     // the footer's POSIX TZ rule, possibly empty
};

struct ZoneAt {
  int32_t offset;
  std::string_view abbreviation;
};

// "" and "UTC" give UTC, "Local" the host's zone (TZ, else /etc/localtime), anything else a file of
// the database. Unknown names fail with "unknown time zone " and the name; names with ".." or a
// leading "/" or "\" with "time: invalid location name". Zones are read once and shared.
Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name);

// A zone from the bytes of a TZif file (version 1, 2 or 3), every count and index checked.
Result<std::shared_ptr<const Zone>> ParseTZif(std::string name, std::string_view data);

ZoneAt Lookup(const Zone& zone, int64_t unix_seconds);

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
struct Civil {
  int64_t year;
  unsigned month, day;
};
Civil CivilFromDays(int64_t days);
bool IsLeap(int64_t year);
unsigned DaysIn(unsigned month, int64_t year);

}  // namespace vexmor::actions::lua::time
