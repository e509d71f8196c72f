/*
 * Keeps a partition's values in a hash and its key names in a sorted set, and changes both within
 * one Lua script, which Redis runs without letting another command in between. That is how writes
 * through these scripts keep the two in step. Each function builds its script object on the first
 * call and returns the same object afterwards.
 */
#include "pkg/kv/redis/scripts.h"

namespace vexmor::kv::redis {

const redisclient::Script& SetScript() {
  // HSET answers 1 for a new field and 0 for a replaced value, so an overwrite leaves the sorted
  // set alone. Members get score 0 because BYLEX ranges follow name order only among equal scores.
  static const redisclient::Script script(R"lua(
local added = redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
if added == 1 then
  redis.call('ZADD', KEYS[2], 0, ARGV[1])
end
return added
)lua");
  return script;
}

const redisclient::Script& SetIfScript() {
  // An absent key fails mode V even when the expected value is empty, since exists is tested as
  // well.
  static const redisclient::Script script(R"lua(
local mode = ARGV[3]
if mode ~= 'N' and mode ~= 'E' and mode ~= 'V' then
  return redis.error_reply("ERR: Invalid value for argument 'mode'")
end
local current = redis.call('HGET', KEYS[1], ARGV[1])
local exists = current ~= false
if (mode == 'E' and exists) or (mode == 'N' and not exists) or (mode == 'V' and exists and current == ARGV[4]) then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
  if not exists then
    redis.call('ZADD', KEYS[2], 0, ARGV[1])
  end
  return 1
end
return 0
)lua");
  return script;
}

const redisclient::Script& DeleteScript() {
  static const redisclient::Script script(R"lua(
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then
  return 0
end
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)lua");
  return script;
}

const redisclient::Script& DeleteIfScript() {
  // The mode is checked first, so past that point a mode other than E can only be V.
  static const redisclient::Script script(R"lua(
local mode = ARGV[2]
if mode ~= 'E' and mode ~= 'V' then
  return redis.error_reply("ERR: Invalid value for argument 'mode'")
end
local current = redis.call('HGET', KEYS[1], ARGV[1])
if current ~= false and (mode == 'E' or current == ARGV[3]) then
  redis.call('HDEL', KEYS[1], ARGV[1])
  redis.call('ZREM', KEYS[2], ARGV[1])
  return 1
end
return 0
)lua");
  return script;
}

const redisclient::Script& ScanScript() {
  // With 2500 keys the chunks are 1 to 1000, 1001 to 2000 and 2001 to 2500. Key 1001 goes to
  // out[2001] and its value, values[1] of the second chunk, to out[2002].
  static const redisclient::Script script(R"lua(
local keys = redis.call('ZRANGE', KEYS[2], ARGV[1], ARGV[2], 'BYLEX', 'LIMIT', 0, tonumber(ARGV[3]))
if #keys == 0 then
  return {}
end
-- HMGET in chunks: unpack of many thousands of keys would overflow Lua's stack.
local out = {}
for first = 1, #keys, 1000 do
  local last = math.min(first + 999, #keys)
  local values = redis.call('HMGET', KEYS[1], unpack(keys, first, last))
  for i = first, last do
    out[2 * i - 1] = keys[i]
    out[2 * i] = values[i - first + 1]
  end
end
return out
)lua");
  return script;
}

}  // namespace vexmor::kv::redis
