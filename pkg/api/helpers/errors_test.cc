/*
 * Checks how responses and misused values turn into errors: by text, by identity with errors::Is
 * and by record with errors::As. Answer builds a raw response and Typed puts one inside a typed
 * response, so that the same status can take either branch of ResponseAsError. The branches part
 * at 404, where the raw one gives ErrNotFound and the typed one ErrRequestFailed.
 */
#include "pkg/api/helpers/errors.h"

#include <gtest/gtest.h>

#include "pkg/api/apigen/apigen.h"

namespace vexmor::api::helpers {
namespace {

apiruntime::ResponsePtr Answer(int code, std::string status, std::string body) {
  auto rsp = std::make_shared<apiruntime::Response>();
  rsp->status_code = code;
  rsp->status = std::move(status);
  rsp->body = apiruntime::BytesBody(std::move(body));
  return rsp;
}

// The text goes into Body alone and the inner raw response stays empty, so a message found in an
// error can only have come from Body.
apigen::GetRepositoryResponse Typed(int code, std::string status, std::string body) {
  apigen::GetRepositoryResponse r;
  r.HTTPResponse = Answer(code, std::move(status), "");
  r.Body = std::move(body);
  return r;
}

TEST(ResponseAsError, SuccessStatusesAreNoError) {
  // 399 is the last status below the limit of 400. The message in the body must not make an error
  // by itself.
  for (int code : {200, 201, 204, 399}) {
    EXPECT_FALSE(ResponseAsError(Typed(code, "", R"({"message":"m"})"))) << code;
  }
  EXPECT_FALSE(ResponseAsError(apigen::GetRepositoryResponse{})) << "no HTTPResponse";
  EXPECT_FALSE(ResponseAsError(nullptr));
}

TEST(ResponseAsError, ErrorStatusBecomesUserVisibleAPIError) {
  struct Case {
    int code;
    std::string status, body, message, text;
  };
  // A body that is not JSON, or a message that is not a string, such as 7, leaves Message empty,
  // and the text goes from the status straight to the error value. The last row has no status
  // text, so the name of code 500 takes its place.
  const Case cases[] = {
      {400, "400 Bad Request", R"({"message":"m"})", "m", "[400 Bad Request]: m request failed"},
      {400, "400 Bad Request", "<html>oops</html>", "", "[400 Bad Request]: request failed"},
      {400, "400 Bad Request", R"({"message":7})", "", "[400 Bad Request]: request failed"},
      {404, "404 Not Found", R"({"message":"no repo"})", "no repo", "[404 Not Found]: no repo request failed"},
      {500, "", "{}", "", "[Internal Server Error]: request failed"},
  };
  for (const auto& c : cases) {
    const Error err = ResponseAsError(Typed(c.code, c.status, c.body));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(errors::Is(err, ErrRequestFailed)) << "the typed path never gives ErrNotFound";
    EXPECT_FALSE(errors::Is(err, ErrNotFound));
    const auto* e = errors::As<UserVisibleAPIError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
  // Through a pointer, and wrapped: still found by kind and identity.
  auto typed = std::make_shared<apigen::GetRepositoryResponse>(Typed(409, "409 Conflict", ""));
  // ResponseAsError dereferences the shared_ptr first. Wrap only puts its text in front, so As
  // still reaches the record with 409.
  const Error wrapped = errors::Wrap(ResponseAsError(typed), "create repository");
  EXPECT_EQ(wrapped.Message(), "create repository: [409 Conflict]: request failed");
  ASSERT_NE(errors::As<UserVisibleAPIError>(wrapped), nullptr);
  EXPECT_EQ(errors::As<UserVisibleAPIError>(wrapped)->StatusCode, 409);
}

TEST(ResponseAsError, RawResponsesTellNotFoundApart) {
  Error err = ResponseAsError(*Answer(404, "", R"({"message":"gone"})"));
  // The answer has no status text, so "Not Found" comes from the code 404; "gone" is the server's
  // message and "not found" the text of ErrNotFound.
  EXPECT_EQ(err.Message(), "[Not Found]: gone not found");
  EXPECT_TRUE(errors::Is(err, ErrNotFound));
  err = HTTPResponseAsError(Answer(403, "403 Forbidden", "not json"));
  EXPECT_EQ(err.Message(), "[403 Forbidden]: request failed");
  EXPECT_TRUE(errors::Is(err, ErrRequestFailed));
  EXPECT_FALSE(HTTPResponseAsError(Answer(302, "302 Found", "")));
  EXPECT_FALSE(HTTPResponseAsError(nullptr));
}

struct NoResponseField {
  std::string Body;
};
// The field exists but is no ResponsePtr, which takes a compile-time branch of its own.
struct WrongResponseField {
  int HTTPResponse = 0;
};

TEST(ResponseAsError, ProgrammingErrorsAreReportedNotThrown) {
  Error err = ResponseAsError(42);
  EXPECT_EQ(err.Message(), "[bad type int: must reference a struct]: request failed");
  EXPECT_TRUE(errors::Is(err, ErrRequestFailed));
  ASSERT_NE(errors::As<CallFailedError>(err), nullptr);
  EXPECT_EQ(errors::As<CallFailedError>(err)->Message, "bad type int: must reference a struct");

  err = ResponseAsError(NoResponseField{});
  EXPECT_EQ(err.Message(), "[no HTTPResponse]: request failed");
  EXPECT_TRUE(errors::Is(err, ErrRequestFailed));
  err = ResponseAsError(WrongResponseField{});
  // The error value comes first here and the reason after it, the reverse of the bracketed texts
  // above.
  EXPECT_EQ(err.Message(), "request failed: no HTTPResponse");
  EXPECT_TRUE(errors::Is(err, ErrRequestFailed));
}

TEST(ErrorRecords, Texts) {
  // The inner braces fill the APIFields base, the value after them is Err.
  EXPECT_EQ((UserVisibleAPIError{{404, "404 Not Found", ""}, ErrNotFound}).Error(), "[404 Not Found]: not found");
  EXPECT_EQ((UserVisibleAPIError{{404, "404 Not Found", ""}, Error()}).Error(), "[404 Not Found]");
  EXPECT_EQ((CallFailedError{Error(), "m"}).Error(), "[m]");
  EXPECT_EQ((CallFailedError{ErrConflict, "m"}).Error(), "[m]: conflict");
  EXPECT_EQ(ErrUnsupportedProtocol.Message(), "unsupported protocol");
}

TEST(Spaced, SkipsEmptyAndAbsentValues) {
  EXPECT_EQ(spaced(std::string(), "x"), "x");
  EXPECT_EQ(spaced("a", "b"), "a b");
  EXPECT_EQ(spaced(), "");
  EXPECT_EQ(spaced(Error(), std::optional<std::string>()), "");
  EXPECT_EQ(spaced("m", ErrRequestFailed, 3), "m request failed 3");
}

}  // namespace
}  // namespace vexmor::api::helpers
