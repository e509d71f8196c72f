#pragma once
// The reply reader: bytes from the server in, whole replies out. hiredis parses; the reply tree is
// ours. Memory is bounded: a reply may not take more than kMaxReplyBytes of input.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/redisclient/client.h"

struct redisReader;

namespace vexmor::redisclient {

class ReplyReader {
 public:
  // Above the largest value a server stores (512 MiB) with room for the reply around it.
  static constexpr size_t kMaxReplyBytes = size_t{1} << 30;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  Error Feed(std::string_view data);
  // The next complete reply, none when more input is needed, or a protocol error.
  Result<std::optional<Reply>> Next();

 private:
  redisReader* reader_;
  size_t fed_ = 0;  // input of the reply being read
};

}  // namespace vexmor::redisclient
