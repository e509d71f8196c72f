/*
 * Turns the fake into a handler function: each call copies the request into a record, lets the
 * fake answer it in process and writes that answer back.
 */
#include "test/fakevexmor/in_process.h"

namespace vexmor::test::fakevexmor {

httputil::Handler InProcessHandler(FakeVexmor& fake) {
  return [&fake](httputil::ResponseWriter& w, const httputil::Request& r) {
    RecordedRequest rec;
    rec.method = r.method;
    rec.target = r.target;
    rec.headers = r.headers;
    auto body = httputil::ReadAll(r.body.get());
    // A body that cannot be read gets a 400 here and never reaches Serve.
    if (!body) {
      httputil::WritePlainError(w, body.error().Message(), 400);
      return;
    }
    rec.body = std::move(*body);
    FakeVexmor::InProcessAnswer answer = fake.Serve(std::move(rec));
    if (!answer.content_type.empty()) httputil::SetHeader(w.Header(), "Content-Type", answer.content_type);
    for (auto& [name, value] : answer.headers) httputil::SetHeader(w.Header(), name, value);
    w.WriteHeader(answer.status);
    if (!answer.body.empty()) (void)w.Write(answer.body);
  };
}

}  // namespace vexmor::test::fakevexmor
