// Encoding of commands, the reply reader over hiredis's parser, and the reply helpers.

#include <hiredis/read.h>

#include "platform/redisclient/conn.h"
#include "platform/redisclient/reader.h"

namespace vexmor::redisclient {

std::string_view Reply::TypeName() const {
  switch (type) {
    case ReplyType::kNil: return "nil";
    case ReplyType::kString: return "string";
    case ReplyType::kStatus: return "status";
    case ReplyType::kError: return "error";
    case ReplyType::kInteger: return "integer";
    case ReplyType::kArray: return "array";
  }
  return "unknown";
}

bool IsServerError(const Error& err, std::string_view prefix) {
  const ServerError* server = errors::As<ServerError>(err);
  return server != nullptr && server->text.starts_with(prefix);
}

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  out += fmt::format("*{}\r\n", args.size());
  for (std::string_view arg : args) {
    out += fmt::format("${}\r\n", arg.size());
    out.append(arg);
    out += "\r\n";
  }
}

namespace {

// hiredis builds the reply tree through these callbacks. A child is appended to its parent's
// elements: hiredis fills an array's children in order and finishes a child's subtree before it
// creates the next sibling, so the parent's address stays valid for as long as hiredis uses it.
// The root is allocated; hiredis frees only the root (on error), through FreeObject.
Reply* NewNode(const redisReadTask* task, ReplyType type) {
  Reply* node;
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    node = &parent->elements.emplace_back();
  } else {
    node = new Reply();
  }
  node->type = type;
  return node;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  ReplyType type = ReplyType::kString;
  if (task->type == REDIS_REPLY_STATUS) type = ReplyType::kStatus;
  if (task->type == REDIS_REPLY_ERROR) type = ReplyType::kError;
  Reply* node = NewNode(task, type);
  node->str.assign(str, len);
  return node;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* node = NewNode(task, ReplyType::kArray);
  // The count comes from the server: reserve only a little ahead of what has arrived.
  node->elements.reserve(static_cast<size_t>(std::min(elements, 1024)));
  return node;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* node = NewNode(task, ReplyType::kInteger);
  node->integer = value;
  return node;
}

void* CreateNil(const redisReadTask* task) { return NewNode(task, ReplyType::kNil); }

void FreeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kFunctions)) {}

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

Error ReplyReader::Feed(std::string_view data) {
  if (reader_ == nullptr) return errors::New("out of memory");
  fed_ += data.size();
  if (fed_ > kMaxReplyBytes) return errors::New("reply too large");
  if (redisReaderFeed(reader_, data.data(), data.size()) != REDIS_OK) return errors::New(reader_->errstr);
  return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (reader_ == nullptr) return Fail(errors::New("out of memory"));
  void* obj = nullptr;
  if (redisReaderGetReply(reader_, &obj) != REDIS_OK) {
    return Fail(errors::Errorf("protocol error: {}", reader_->errstr));
  }
  if (obj == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
  fed_ = reader_->len - reader_->pos;  // what remains belongs to the next reply
  return std::optional<Reply>(std::move(*root));
}

}  // namespace vexmor::redisclient
