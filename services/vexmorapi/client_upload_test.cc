// Uploads through the server: the form on the wire, the metadata headers, the answers, and a pipe
// that never holds more than its capacity whatever the object's size.

#include "services/vexmorapi/client_upload.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "pkg/api/helpers/errors.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::vexmorapi {
namespace {

using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;

// size bytes of a pattern, made as they are read; counts how far it has been read.
class PatternSource final : public ReadSeeker {
 public:
  // With fail_at_end set, all size bytes are delivered first and the next Read fails; without it
  // that Read reports the end.
  explicit PatternSource(int64_t size, Error fail_at_end = {}) : size_(size), fail_(std::move(fail_at_end)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (pos_ >= size_) {
      if (fail_) return Fail(fail_);
      return size_t{0};
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), size_ - pos_));
    // The byte depends on its absolute position alone, so byte 0 and byte 26 are both 'a', and a
    // form resumed from the wrong offset would show up as shifted content.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (pos_ + static_cast<int64_t>(i)) % 26);
    pos_ += static_cast<int64_t>(n);
    // Keeps the highest position reached, so a Seek back for a retry does not lower it.
    read_ = std::max(read_.load(), pos_);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : size_;
    pos_ = base + offset;
    return pos_;
  }
  int64_t Furthest() const { return read_; }
  // Builds the same pattern from position 0 without touching pos_, so it can be compared after the
  // source has been consumed.
  std::string Expected() const {
    std::string out(static_cast<size_t>(size_), '\0');
    for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    return out;
  }

 private:
  const int64_t size_;
  const Error fail_;
  int64_t pos_ = 0;
  // Atomic because the form's writer thread updates it while the test thread calls Furthest.
  std::atomic<int64_t> read_{0};
};

// Waits between retries end at once.
struct InstantClock final : clock::Clock {
  clock::TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // Returns without sleeping, and reports false when the context is already done.
  bool SleepUntil(const Context& ctx, clock::TimePoint) override { return !ctx.Done(); }
};

// Builds the client under test against the fake's URL. RetryMax is 0 unless a test asks otherwise,
// so an injected fault is meant to reach the caller instead of being retried.
std::shared_ptr<apigen::ClientWithResponses> Generated(const std::string& url, std::optional<int> retries = 0) {
  auto endpoint = api::apiruntime::ParseURL(url);
  EXPECT_TRUE(endpoint);
  auto generated = GetClient("k", "s", ClientParams{.RetryMax = retries}, *endpoint);
  EXPECT_TRUE(generated);
  return *generated;
}

TEST(FilePartHeaders, QuoteOnlyWhatNeedsIt) {
  struct Case {
    std::string file, content_type, want;
  };
  // The cases cover a plain token, a space that forces quotes, a quote and backslash that need
  // escaping, and bytes above ASCII that take the extended form. The last two have no content
  // type, which swaps the parameter order and quotes both values even for data.csv.
  const Case cases[] = {
      {"data.csv", "text/csv",
       "Content-Disposition: form-data; filename=data.csv; name=content\r\nContent-Type: text/csv\r\n"},
      {"a b.txt", "text/plain",
       "Content-Disposition: form-data; filename=\"a b.txt\"; name=content\r\nContent-Type: text/plain\r\n"},
      {"q\"\\.bin", "x/y",
       "Content-Disposition: form-data; filename=\"q\\\"\\\\.bin\"; name=content\r\nContent-Type: x/y\r\n"},
      {"r\xc3\xa9sum\xc3\xa9 1.pdf", "application/pdf",
       "Content-Disposition: form-data; filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf; name=content\r\nContent-Type: "
       "application/pdf\r\n"},
      {"data.csv", "",
       "Content-Disposition: form-data; name=\"content\"; filename=\"data.csv\"\r\nContent-Type: "
       "application/octet-stream\r\n"},
      {"q\"\\.bin", "",
       "Content-Disposition: form-data; name=\"content\"; filename=\"q\\\"\\\\.bin\"\r\nContent-Type: "
       "application/octet-stream\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilePartHeaders(c.file, c.content_type), c.want) << c.file << " " << c.content_type;
  for (const auto& [path, base] : std::vector<std::pair<std::string, std::string>>{
           {"a/b/data.csv", "data.csv"}, {"data.csv", "data.csv"}, {"a/b/", "b"}, {"", "."}, {"///", "/"}}) {
    EXPECT_EQ(BaseName(path), base) << path;
  }
}

TEST(ClientUpload, SendsOneFilePartAndTheMetadataAsHeaders) {
  FakeVexmor fake;
  fake.AddRepository("repo", "mem://repo");
  auto client = Generated(fake.URL());
  StringSource data("x,y\n1,2\n");
  // One key takes the plain metadata header and one the internal header; both are in mixed case to
  // show that names are normalised.
  const Metadata metadata{{"Owner", "x"}, {"::vexmor::Mirror", "y"}};
  auto stats = ClientUpload(Context(), *client, "repo", "main", metadata, "a/b/data.csv", "text/csv", data);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->Path, "a/b/data.csv");
  // The key was given as Owner and is looked up as owner, since the editor lowers it before it
  // becomes a header name.
  EXPECT_EQ(stats->Metadata->Get("owner"), std::optional<std::string>("x"));
  const auto req = fake.Requests().back();
  EXPECT_EQ(req.target, "/api/v1/repositories/repo/branches/main/objects?path=a%2Fb%2Fdata.csv");
  EXPECT_EQ(req.Header("X-Vexmor-Meta-Owner"), "x");
  EXPECT_EQ(req.Header("X-Vexmor-Internal-Mirror"), "y");
  const std::string type = req.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The first equals sign in the header is the one after boundary, so the rest of the string is
  // the boundary itself.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  // The content ends in its own newline, and the form adds a further line break that belongs to
  // the closing boundary. The stored object checked below has just the first.
  EXPECT_EQ(req.body, "--" + boundary + "\r\n" + FilePartHeaders("data.csv", "text/csv") + "\r\nx,y\n1,2\n\r\n--" +
                          boundary + "--\r\n");
  EXPECT_EQ(fake.GetObject("repo", "main", "a/b/data.csv")->content, "x,y\n1,2\n");
}

TEST(ClientUpload, AnswersOtherThanTheRecordAreAProtocolFailure) {
  FakeVexmor fake;
  fake.AddRepository("repo", "mem://repo");
  auto client = Generated(fake.URL());
  StringSource data("x");
  fake.AddFault(Fault::Status(400, "bad path").On("POST", "/api/v1/repositories/repo/branches/main/objects"));
  auto stats = ClientUpload(Context(), *client, "repo", "main", std::nullopt, "p", "", data);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().SameAs(api::helpers::ErrUnsupportedProtocol)) << stats.error().Message();
  // The 400 must not come through as an error with the server's message: this upload reports one
  // protocol failure for any answer without a record.
  EXPECT_FALSE(errors::As<api::helpers::UserVisibleAPIError>(stats.error()));

  const Error broken = errors::New("disk on fire");
  // All 1000 bytes fit in the pipe, so the transport can drain them before it meets the failure;
  // the upload must still fail and store nothing.
  PatternSource failing(1000, broken);
  stats = ClientUpload(Context(), *client, "repo", "main", std::nullopt, "p", "", failing);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(errors::Is(stats.error(), broken))
      << "the reader's failure fails the request: " << stats.error().Message();
  EXPECT_FALSE(fake.GetObject("repo", "main", "p"));
}

TEST(ClientUpload, ARetriedRequestSendsTheWholeFormAgain) {
  FakeVexmor fake;
  fake.AddRepository("repo", "mem://repo");
  auto endpoint = api::apiruntime::ParseURL(fake.URL());
  ASSERT_TRUE(endpoint);
  // A retrying transport whose waits are instant.
  auto doer = NewRetryClient(ClientParams{.RetryMax = 1}, NewTransport({}), std::make_shared<InstantClock>());
  auto client = apigen::NewClientWithResponses(fake.URL() + "/api/v1", {apigen::WithHTTPClient(doer)});
  ASSERT_TRUE(client);
  // The fault answers the first POST with 503 and the second gets through, which makes the two
  // requests counted below.
  fake.AddFault(Fault::Status(503, "busy").On("POST", "/api/v1/repositories/repo/branches/main/objects"));
  // At 6 MiB against the default pipe of 1 MiB, the second attempt cannot be served from buffered
  // bytes. It has to seek the source back to position 0 and read it again.
  PatternSource data(int64_t{6} << 20);  // larger than the pipe
  auto stats = ClientUpload(Context(), **client, "repo", "main", std::nullopt, "big", "", data);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.GetObject("repo", "main", "big")->content, data.Expected());
}

TEST(UploadFormBody, HoldsNoMoreThanThePipeAheadOfTheReader) {
  constexpr size_t kPipe = 64 << 10;
  PatternSource data(int64_t{64} << 20);
  auto body = NewUploadFormBody(data, "b", "f", "", kPipe);
  std::string buf(4096, '\0');
  int64_t consumed = 0;
  // At most 2000 * 4096 = 8192000 bytes are taken, far below the 64 MiB of the source, so the
  // writer is still held back by the pipe when the bound is checked.
  for (int i = 0; i < 2000; ++i) {
    auto n = body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    consumed += static_cast<int64_t>(*n);
  }
  // The writer copies the source in chunks of 256 KiB and blocks on the full pipe.
  EXPECT_LE(data.Furthest(), consumed + static_cast<int64_t>(kPipe) + (256 << 10));
  // Rewinding here also shows that a writer blocked on a full pipe can be stopped and joined.
  EXPECT_TRUE(body->Rewind());
  std::string head(4, '\0');
  ASSERT_EQ(body->Read(head.data(), head.size()).value_or(0), 4u);
  // With the boundary b the form opens with two dashes, b and a line break, so its first four
  // bytes prove that the form began again from the head.
  EXPECT_EQ(head, "--b\r");
  body->Close();
  EXPECT_FALSE(body->Read(buf.data(), buf.size())) << "reads after Close fail";
}

}  // namespace
}  // namespace vexmor::vexmorapi
