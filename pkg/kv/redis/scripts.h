#pragma once
// The five server-side scripts of the driver. Each takes the partition's hash as KEYS[1] and its
// sorted set as KEYS[2]; inside a script a missing hash field reads as false.

#include "platform/redisclient/client.h"

namespace vexmor::kv::redis {

// ARGV: key, value. Sets the field; a new field also joins the sorted set. Answers HSET's count.
const redisclient::Script& SetScript();
// ARGV: key, new value, mode, expected value. Mode "N": the key must be absent; "E": present;
// "V": present with the expected value. Answers 1 when it wrote, else 0.
const redisclient::Script& SetIfScript();
// ARGV: key. Answers 1 when it removed the key, else 0.
const redisclient::Script& DeleteScript();
// ARGV: key, mode ("E" or "V"), expected value. Answers 1 when it removed the key, else 0.
const redisclient::Script& DeleteIfScript();
// ARGV: min, max (ZRANGE BYLEX bounds), count. Answers key 1, value 1, key 2, value 2, ...
const redisclient::Script& ScanScript();

}  // namespace vexmor::kv::redis
