// The route frame's own order of answers: a wrong method before a bad body,
// a bad body before a failed check, a failed check before a missing
// service, and only then the call.
#include <gtest/gtest.h>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "routes/base/frame.h"

namespace {

using host::Request;
using host::ResponseWriter;

struct Named {
  static constexpr const char* kName = "Named";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct Store {
  std::string last;
};

Store kNoStore;

struct Answer {
  int status;
  std::string body;
};

Answer Serve(const base::Entry& route, const std::string& method, const std::string& body) {
  Request r;
  r.method = method;
  r.body = body;
  ResponseWriter w;
  route.handler(w, r);
  return {w.Status(), w.Body()};
}

base::Entry NamedRoute(Store* store, base::DecodeFailure failure) {
  auto route = base::Route<Named>("Save")
                   .Check([](Named& req) -> utils::Result<void> {
                     if (req.name.empty()) return utils::Fail("name is required");
                     req.name += "!";  // a check may rewrite the record for the call
                     return {};
                   })
                   .Need(store, "store");
  if (failure == base::kReader) route = route.Reader();
  return route.Call([](Named& req, Store& s) {
    s.last = req.name;
    return base::Ok(utils::Json(req.name));
  });
}

TEST(RouteFrame, AnswersEachFailureInItsTurn) {
  Store store;
  struct Case {
    const char* what;
    Store* store;
    base::DecodeFailure failure;
    std::string method, body;
    Answer want;
    std::string stored;  // what the call saw: it runs only once every check passed
  };
  const Case cases[] = {
      {"wrong method, bad body, no service", nullptr, base::kFixed, "GET", "{", {405, "Method not allowed\n"}, ""},
      {"bad body, no service",
       nullptr,
       base::kFixed,
       "POST",
       "{",
       {200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
       ""},
      {"empty body in the reader's words",
       nullptr,
       base::kReader,
       "POST",
       "",
       {200, "{\"success\":false,\"error\":\"EOF\"}\n"},
       ""},
      {"failed check, no service",
       nullptr,
       base::kFixed,
       "POST",
       "{}",
       {200, "{\"success\":false,\"error\":\"name is required\"}\n"},
       ""},
      {"no service",
       nullptr,
       base::kFixed,
       "POST",
       R"({"name":"a"})",
       {200, "{\"success\":false,\"error\":\"store not initialized\"}\n"},
       ""},
      {"the call",
       &store,
       base::kFixed,
       "POST",
       R"({"name":"a"})",
       {200, "{\"success\":true,\"data\":\"a!\"}\n"},
       "a!"},
  };
  for (const auto& c : cases) {
    store.last.clear();
    const Answer got = Serve(NamedRoute(c.store, c.failure), c.method, c.body);
    EXPECT_EQ(got.status, c.want.status) << c.what;
    EXPECT_EQ(got.body, c.want.body) << c.what;
    EXPECT_EQ(store.last, c.stored) << c.what;
  }
}

TEST(RouteFrame, MethodsBodiesAndServicesAreOptional) {
  Store store{"kept"};
  const base::Entry get_only = base::Route("Peek", base::kGet).Need(&store, "store").Call([](Store& s) {
    return base::Ok(utils::Json(s.last));
  });
  EXPECT_EQ(Serve(get_only, "GET", "").body, "{\"success\":true,\"data\":\"kept\"}\n");
  EXPECT_EQ(Serve(get_only, "POST", "").status, 405);

  // Any method, no body read, the request handed to the call.
  const base::Entry any = base::Route("Echo", base::kAnyMethod).Call([](const Request& r) {
    return r.method == "PUT" ? base::Error("put") : base::Ok();
  });
  EXPECT_EQ(Serve(any, "PUT", "not json").body, "{\"success\":false,\"error\":\"put\"}\n");
  EXPECT_EQ(Serve(any, "DELETE", "").body, "{\"success\":true}\n");

  const base::Entry reply =
      base::Route("Fail").Call([] { return base::Reply(utils::Result<int>(utils::Fail("gone"))); });
  EXPECT_EQ(Serve(reply, "POST", "").body, "{\"success\":false,\"error\":\"gone\"}\n");
}

TEST(RouteFrame, AnswersAStatusInTheFormTheRouteChose) {
  struct Case {
    const char* what;
    base::Response answer;
    int status;
    std::string body, type;
  };
  const Case cases[] = {
      {"envelope with a status", base::Error(400, "bad"), 400, "{\"success\":false,\"error\":\"bad\"}\n",
       "application/json"},
      {"plain text", base::Text(404, "gone"), 404, "gone\n", "text/plain; charset=utf-8"},
      {"a body of its own", base::Body(500, {{"error", "x"}}), 500, "{\"error\":\"x\"}\n", "application/json"},
      {"a body left for the server to type", base::Body(200, {{"ok", 1}}, base::Response::Form::kUntypedJson), 200,
       "{\"ok\":1}\n", ""},
      {"the status alone", base::StatusOnly(200), 200, "", ""},
  };
  for (const auto& c : cases) {
    const base::Entry route = base::Route("Any").Call([&] { return c.answer; });
    Request r;
    r.method = "POST";
    ResponseWriter w;
    route.handler(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.what;
    EXPECT_EQ(w.Body(), c.body) << c.what;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.what;
  }
}

TEST(RouteFrame, PlainRoutesLimitTheirBodyAndAServiceByPointerMayBeMissing) {
  Store* seen = &kNoStore;
  auto route = [&](Store* store) {
    return base::Table(store, "store").Route<Named>("Save").Limit(8).PlainBadBody().Call([&](const Named&, Store* s) {
      seen = s;
      return base::Ok();
    });
  };
  EXPECT_EQ(Serve(route(nullptr), "POST", R"({"name":"toolong"})").status, 413);
  EXPECT_EQ(Serve(route(nullptr), "GET", R"({"name":"toolong"})").status, 405) << "the method comes first";
  const Answer bad = Serve(route(nullptr), "POST", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid request body\n");
  EXPECT_EQ(seen, &kNoStore) << "no call before the body decodes";
  EXPECT_EQ(Serve(route(nullptr), "POST", "{}").body, "{\"success\":true}\n") << "no \"store not initialized\"";
  EXPECT_EQ(seen, nullptr);
}

}  // namespace
