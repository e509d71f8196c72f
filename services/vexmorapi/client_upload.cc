/*
 * Sends one object to the server as a multipart form that is never held whole in memory.
 * ClientUpload draws a random boundary, wraps the reader between a part head and a closing tail,
 * and hands the transport a FormBody to read from. Inside it a writer thread fills a bounded
 * buffer that Read empties; one mutex and one condition variable guard the buffer and flags both
 * sides share. A retry goes through Rewind, which ends the old writer before moving the reader
 * back. Close has to come before the reader goes away, because the body merely refers to it.
 */
#include "services/vexmorapi/client_upload.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/api/apigen/apigen.h"
#include "pkg/api/helpers/errors.h"
#include "platform/ids/ids.h"

namespace vexmor::vexmorapi {

namespace {

// Size of one read from the source, 262144 bytes. The writer holds one such chunk beside the
// pipe's own bytes, so it counts towards the memory of an upload.
constexpr size_t kCopyChunk = size_t{256} << 10;
constexpr std::string_view kInternalPrefix = "::vexmor::";

bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty value is no token, so it ends up as a pair of quotes. The bounds also refuse space,
// control bytes, DEL and everything from 0x80 up: data.csv passes, a b.txt fails on its space.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && !IsTSpecial(c);
  });
}

bool NeedsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // A tab passes here although it lies below the space; IsToken refuses it, so such a value is
    // quoted rather than encoded.
    return (c < ' ' || c > '~') && c != '\t';
  });
}

// One "; name=value" of a media type: the value as a token, quoted, or in the extended form of
// RFC 2231 when it holds bytes outside printable ASCII.
std::string MediaParameter(std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "; " + std::string(name);
  if (NeedsEncoding(value)) {
    out += "*=utf-8''";
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      // Besides the specials, the characters with a meaning in the extended form itself are
      // escaped: the asterisk, the apostrophe and the percent sign. The UTF-8 bytes C3 A9 come out
      // as %C3%A9, a space as %20.
      if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      } else {
        out += ch;
      }
    }
    return out;
  }
  out += '=';
  if (IsToken(value)) return out + std::string(value);
  return out + "\"" + [&] {
    std::string quoted;
    for (char ch : value) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return quoted;
  }() + "\"";
}

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

Result<std::string> RandomBoundary() {
  // Each byte gives two hex digits, so 30 bytes make a boundary of 60 characters.
  unsigned char bytes[30];
  if (Error err = ids::SecureRandom(bytes, sizeof bytes)) return Fail(err);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The pipe between the form's writer thread and the transport that reads the body. The writer
// waits while the pipe holds capacity_ bytes, so memory stays bounded whatever the object's size.
class FormBody final : public api::apiruntime::BodyReader {
 public:
  // Records the start position but starts no thread and reads no content. A capacity of 0 is
  // raised to 1, since with 0 the writer's wait for room could never end.
  FormBody(ReadSeeker& reader, std::string head, std::string tail, size_t capacity)
      : reader_(reader), head_(std::move(head)), tail_(std::move(tail)), capacity_(std::max<size_t>(capacity, 1)) {
    // A reader that cannot tell its position cannot start the form again.
    if (auto at = reader_.Seek(0, Whence::kCurrent)) start_ = *at;
  }
  ~FormBody() override { Close(); }
  FormBody(const FormBody&) = delete;
  FormBody& operator=(const FormBody&) = delete;

  Result<size_t> Read(char* buf, size_t size) override {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(errors::New("io: read/write on closed pipe"));
    // Runs on the first Read, and again on the first one after Rewind, whose join leaves writer_
    // not joinable. The mutex is held here, so the new thread gets into its first Put once the
    // wait below releases it.
    if (!writer_.joinable()) writer_ = std::jthread([this] { Produce(); });
    cv_.wait(lock, [&] { return rpos_ < buf_.size() || done_ || closed_; });
    if (closed_) return Fail(errors::New("io: read/write on closed pipe"));
    // Buffered bytes are handed out before the end or a failure is reported, so the transport
    // receives what the reader gave before it failed.
    if (rpos_ == buf_.size()) {
      if (failed_) return Fail(failed_);
      return size_t{0};
    }
    const size_t n = std::min(size, buf_.size() - rpos_);
    std::copy_n(buf_.data() + rpos_, n, buf);
    rpos_ += n;
    cv_.notify_all();
    return n;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      // Set before Stop wakes the waiters, so a Read waiting for data returns an error instead of
      // waiting on a writer that has ended.
      closed_ = true;
    }
    Stop();
  }

  bool Rewind() override {
    if (!start_) return false;
    // The old writer must be gone before the reader is moved: it uses reader_ without the mutex,
    // and a late Put would mix old bytes into the cleared buffer.
    Stop();
    std::lock_guard lock(mu_);
    if (closed_) return false;
    buf_.clear();
    rpos_ = 0;
    done_ = false;
    stop_ = false;
    failed_ = Error();
    return reader_.Seek(*start_, Whence::kStart).has_value();
  }

 private:
  // Ends the writer thread, if one runs, and waits for it.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The join lasts as long as a reader_.Read in progress, because stop_ is looked at in Put
    // alone.
    if (writer_.joinable()) writer_.join();
  }

  // The writer thread: the part's head, the reader's bytes, the closing boundary.
  void Produce() {
    Error failure;
    std::string chunk(kCopyChunk, '\0');
    if (!Put(head_)) return;
    for (;;) {
      // Reads outside the mutex, so the transport can go on draining the pipe while the source is
      // slow.
      auto n = reader_.Read(chunk.data(), chunk.size());
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      if (!Put(std::string_view(chunk.data(), *n))) return;
    }
    // After a read failure the closing boundary is left out, and Read reports failed_ once the
    // buffer is empty, so a cut-off form does not look complete.
    if (!failure && !Put(tail_)) return;
    std::lock_guard lock(mu_);
    done_ = true;
    failed_ = failure;
    cv_.notify_all();
  }

  // Appends data as room frees up; false when the body was stopped.
  bool Put(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return buf_.size() - rpos_ < capacity_ || stop_; });
      if (stop_) return false;
      // Dropping the bytes already read makes buf_.size() the unread count, so the room computed
      // below is at least 1. With capacity 10, 8 bytes buffered and 5 of them read, 3 remain and
      // up to 7 fit.
      if (rpos_ > 0) {
        buf_.erase(0, rpos_);
        rpos_ = 0;
      }
      const size_t n = std::min(data.size(), capacity_ - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return true;
  }

  // Borrowed from the caller, who must keep it alive until the body is closed.
  ReadSeeker& reader_;
  const std::string head_;
  const std::string tail_;
  const size_t capacity_;
  std::optional<int64_t> start_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;  // bytes written and not yet read start at rpos_; at most capacity_ of them
  size_t rpos_ = 0;
  bool done_ = false;    // the writer has written everything, or failed (failed_)
  bool stop_ = false;    // the writer must end at its next wait
  bool closed_ = false;  // reads fail from now on
  Error failed_;
  std::jthread writer_;
};

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  // For a/b/ the trimmed path is a/b, its last slash is at index 1, and b is returned.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FilePartHeaders(std::string_view file_name, std::string_view content_type) {
  if (content_type.empty()) {
    return "Content-Disposition: form-data; name=\"content\"; filename=\"" + EscapeQuotes(file_name) +
           "\"\r\nContent-Type: application/octet-stream\r\n";
  }
  return "Content-Disposition: form-data" + MediaParameter("filename", file_name) + MediaParameter("name", "content") +
         "\r\nContent-Type: " + std::string(content_type) + "\r\n";
}

std::shared_ptr<api::apiruntime::BodyReader> NewUploadFormBody(ReadSeeker& reader, std::string boundary,
                                                               std::string_view file_name,
                                                               std::string_view content_type, size_t pipe_bytes) {
  std::string head = "--" + boundary + "\r\n" + FilePartHeaders(file_name, content_type) + "\r\n";
  // The line break before the boundary belongs to the delimiter and not to the content, so the
  // object's own last newline stays as it was.
  std::string tail = "\r\n--" + boundary + "--\r\n";
  return std::make_shared<FormBody>(reader, std::move(head), std::move(tail), pipe_bytes);
}

api::apiruntime::RequestEditorFn MetadataHeaderEditor(Metadata metadata) {
  return [metadata = std::move(metadata)](const Context&, api::apiruntime::Request& req) -> Error {
    for (const auto& [key, value] : metadata) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // The 10 characters of the prefix are cut off: ::vexmor::Mirror becomes
      // x-vexmor-internal-mirror, while Owner becomes x-vexmor-meta-owner. Values are sent
      // unchanged.
      const std::string name = lower.starts_with(kInternalPrefix)
                                   ? "x-vexmor-internal-" + lower.substr(kInternalPrefix.size())
                                   : "x-vexmor-meta-" + lower;
      req.header.Set(name, value);
    }
    return {};
  };
}

Result<api::apigen::ObjectStats> ClientUpload(const Context& ctx, api::apigen::ClientWithResponsesInterface& client,
                                              std::string_view repository, std::string_view branch,
                                              const std::optional<Metadata>& metadata, std::string_view path,
                                              std::string_view content_type, ReadSeeker& reader) {
  auto boundary = RandomBoundary();
  if (!boundary) return Fail(boundary.error());
  auto body = NewUploadFormBody(reader, *boundary, BaseName(path), content_type);
  auto rsp = client.UploadObjectWithBodyWithResponse(
      ctx, std::string(repository), std::string(branch), {.Path = std::string(path)},
      "multipart/form-data; boundary=" + *boundary, body, {MetadataHeaderEditor(metadata.value_or(Metadata{}))});
  // Ends the writer thread when the transport stopped reading early.
  body->Close();
  if (!rsp) return Fail(rsp.error());
  if (!rsp->JSON201) return Fail(api::helpers::ErrUnsupportedProtocol);
  return *rsp->JSON201;
}

}  // namespace vexmor::vexmorapi
