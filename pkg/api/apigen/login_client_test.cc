// The authentication and login operations of the generated client: the golden table of requests
// and the answers each operation declares.

#include "pkg/api/apigen/golden_testing.h"

namespace vexmor::api::apigen::optables {
namespace {

// Covers the expected targets of this file except the OauthCallback row, whose path lies under
// /api/v1/oidc and is spelled out in full.
const std::string kLoginAuth = "/api/v1/auth";

TEST_F(OperationTableTest, LoginRequests) {
  // The rows that need this record capture it by value, so the stored lambda does not depend on
  // the local. The initialiser sets the lifetime alone; the identity request starts unset and is
  // created on the next line.
  ExternalLoginInformation login{.TokenExpirationDuration = 3600};
  // Values are JSON text, so POST needs its own quotes within the literal to come out as
  // "method":"POST". method is added before headers, yet the body has headers first because the
  // keys are sorted.
  login.IdentityRequest.emplace()["method"] = {R"("POST")"};
  (*login.IdentityRequest)["headers"] = {R"({"X-Amz-Date":["20240501T100000Z"]})"};
  // With nothing set, identityRequest is written as null while token_expiration_duration is left
  // out, so the two unset fields behave differently. An empty mailbox name leaves the path ending
  // in a slash, and ".." becomes %252E%252E so that normalisation cannot remove the segment. The
  // login row writes secret_access_key as "" where none is given.
  ExpectRequests({
      {"GetAuthCapabilities", [](auto& c, auto& x) { return Outcome(c.GetAuthCapabilitiesWithResponse(x)); },
       "GET " + kLoginAuth + "/capabilities", "", ""},
      {"ExternalPrincipalLogin without identity request or lifetime",
       [](auto& c, auto& x) { return Outcome(c.ExternalPrincipalLoginWithResponse(x, {})); },
       "POST " + kLoginAuth + "/external/principal/login", "application/json", R"({"identityRequest":null})"},
      {"ExternalPrincipalLogin",
       [login](auto& c, auto& x) { return Outcome(c.ExternalPrincipalLoginWithResponse(x, login)); },
       "POST " + kLoginAuth + "/external/principal/login", "application/json",
       R"({"identityRequest":{"headers":{"X-Amz-Date":["20240501T100000Z"]},"method":"POST"},)"
       R"("token_expiration_duration":3600})"},
      {"ExternalPrincipalLoginWithBody",
       [](auto& c, auto& x) {
         // Bytes passed this way skip the JSON encoder, so the null identityRequest of the typed
         // form does not appear.
         return Outcome(c.ExternalPrincipalLoginWithBodyWithResponse(x, "text/plain", apiruntime::BytesBody("raw")));
       },
       "POST " + kLoginAuth + "/external/principal/login", "text/plain", "raw"},
      {"GetExternalPrincipal with a space",
       [](auto& c, auto& x) { return Outcome(c.GetExternalPrincipalWithResponse(x, {.PrincipalId = "a b/c"})); },
       "GET " + kLoginAuth + "/external/principals?principalId=a+b%2Fc", "", ""},
      {"GetExternalPrincipal empty id",
       [](auto& c, auto& x) { return Outcome(c.GetExternalPrincipalWithResponse(x, {})); },
       "GET " + kLoginAuth + "/external/principals?principalId=", "", ""},
      {"GetTokenFromMailbox", [](auto& c, auto& x) { return Outcome(c.GetTokenFromMailboxWithResponse(x, "m1")); },
       "GET " + kLoginAuth + "/get-token/mailboxes/m1", "", ""},
      {"GetTokenFromMailbox with a slash",
       [](auto& c, auto& x) { return Outcome(c.GetTokenFromMailboxWithResponse(x, "m/1")); },
       "GET " + kLoginAuth + "/get-token/mailboxes/m%252F1", "", ""},
      {"GetTokenFromMailbox empty", [](auto& c, auto& x) { return Outcome(c.GetTokenFromMailboxWithResponse(x, "")); },
       "GET " + kLoginAuth + "/get-token/mailboxes/", "", ""},
      {"ReleaseTokenToMailbox of two dots",
       [](auto& c, auto& x) { return Outcome(c.ReleaseTokenToMailboxWithResponse(x, "..")); },
       "GET " + kLoginAuth + "/get-token/release-token/%252E%252E", "", ""},
      {"GetTokenRedirect", [](auto& c, auto& x) { return Outcome(c.GetTokenRedirectWithResponse(x)); },
       "GET " + kLoginAuth + "/get-token/start", "", ""},
      {"JwtLogin", [](auto& c, auto& x) { return Outcome(c.JwtLoginWithResponse(x, {.Token = "a.b.c"})); },
       "POST " + kLoginAuth + "/jwt/login", "application/json", R"({"token":"a.b.c"})"},
      {"Login with an empty secret",
       [](auto& c, auto& x) { return Outcome(c.LoginWithResponse(x, {.AccessKeyId = "AKIA"})); },
       "POST " + kLoginAuth + "/login", "application/json", R"({"access_key_id":"AKIA","secret_access_key":""})"},
      {"LoginWithBody",
       [](auto& c, auto& x) {
         // The form body keeps its own content type and a=b is not turned into JSON, although the
         // typed login call sends JSON to the same path.
         return Outcome(
             c.LoginWithBodyWithResponse(x, "application/x-www-form-urlencoded", apiruntime::BytesBody("a=b")));
       },
       "POST " + kLoginAuth + "/login", "application/x-www-form-urlencoded", "a=b"},
      {"OauthCallback", [](auto& c, auto& x) { return Outcome(c.OauthCallbackWithResponse(x)); },
       "GET /api/v1/oidc/callback", "", ""},
  });
}

TEST_F(OperationTableTest, LoginAnswersLandInTheirDeclaredFields) {
  // An empty set, as for OauthCallback, means that no status has a record of its own.
  // ReleaseTokenToMailbox and GetTokenRedirect declare 401 and 501 alone, so their success has no
  // typed field either. 403 occurs for ExternalPrincipalLogin and in no other row.
  ExpectDeclaredAnswers({
      {"GetAuthCapabilities", [](auto& c, auto& x) { return Outcome(c.GetAuthCapabilitiesWithResponse(x)); }, {200}},
      {"ExternalPrincipalLogin",
       [](auto& c, auto& x) { return Outcome(c.ExternalPrincipalLoginWithResponse(x, {})); },
       {200, 400, 401, 403, 404}},
      {"GetExternalPrincipal",
       [](auto& c, auto& x) { return Outcome(c.GetExternalPrincipalWithResponse(x, {})); },
       {200, 400, 401, 404}},
      {"GetTokenFromMailbox",
       [](auto& c, auto& x) { return Outcome(c.GetTokenFromMailboxWithResponse(x, "m")); },
       {200, 400, 401, 404, 501}},
      {"ReleaseTokenToMailbox",
       [](auto& c, auto& x) { return Outcome(c.ReleaseTokenToMailboxWithResponse(x, "t")); },
       {401, 501}},
      {"GetTokenRedirect", [](auto& c, auto& x) { return Outcome(c.GetTokenRedirectWithResponse(x)); }, {401, 501}},
      {"JwtLogin", [](auto& c, auto& x) { return Outcome(c.JwtLoginWithResponse(x, {})); }, {200, 400, 401}},
      {"Login", [](auto& c, auto& x) { return Outcome(c.LoginWithResponse(x, {})); }, {200, 400, 401}},
      {"OauthCallback", [](auto& c, auto& x) { return Outcome(c.OauthCallbackWithResponse(x)); }, {}},
  });
}

TEST_F(OperationTableTest, LoginAnswersDecode) {
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"token":"t"})"});
  auto token = client->LoginWithResponse(ctx, {});
  // Both parts are needed: a call can succeed and still leave JSON200 unset when the status or the
  // content type differs.
  ASSERT_TRUE(token && token->JSON200);
  EXPECT_EQ(token->JSON200->Token, "t");
  EXPECT_FALSE(token->JSON200->TokenExpiration);
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"token_expiration":9})"});
  auto jwt = client->JwtLoginWithResponse(ctx, {});
  ASSERT_TRUE(jwt && jwt->JSON200);
  // A missing token is not a decoding error. It reads as "", so a caller has to check for the
  // empty token itself.
  EXPECT_EQ(jwt->JSON200->Token, "");
  EXPECT_EQ(jwt->JSON200->TokenExpiration, 9);

  // No success record: a success with JSON goes to the default, a page to nothing.
  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"message":"released"})"});
  EXPECT_EQ(Outcome(client->ReleaseTokenToMailboxWithResponse(ctx, "t")), "JSONDefault");
  // An HTML page is not decoded, whatever the status, so not even the default record is filled.
  server.Respond({400, "Bad Request", {{"Content-Type", "text/html"}}, "<html></html>"});
  auto callback = client->OauthCallbackWithResponse(ctx);
  // A 400 is not a failed call: the result holds a response, and the page stays readable in Body.
  // Callers have to look at the status or the records to notice the error.
  ASSERT_TRUE(callback);
  EXPECT_EQ(Outcome(callback), "");
  EXPECT_EQ(callback->Body, "<html></html>");

  server.Respond({200, "OK", {{"Content-Type", "application/json"}}, R"({"forgot_password":false})"});
  auto caps = client->GetAuthCapabilitiesWithResponse(ctx);
  ASSERT_TRUE(caps && caps->JSON200);
  // An empty optional never equals false, so comparing with EXPECT_EQ is stricter for an optional
  // flag than EXPECT_FALSE on its value_or would be: it demands that the flag was received.
  EXPECT_EQ(caps->JSON200->ForgotPassword, false);
  EXPECT_FALSE(caps->JSON200->InviteUser);
}

}  // namespace
}  // namespace vexmor::api::apigen::optables
