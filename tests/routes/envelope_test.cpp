// The envelope writers, the CORS wrapper and the body decoding every route
// shares, called directly on request and answer records.
#include <gtest/gtest.h>

#include "host/http/local_door.h"
#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace {

using host::Request;
using host::ResponseWriter;
using utils::Json;

// An extension key and the id the browser gives it.
const std::string kExtensionKey = "AAAA";
const std::string kExtensionID = "hajoiamiieihkcebbobooenpljpcckig";

TEST(Envelope, WritersAnswer200WithOneJsonLine) {
  struct Case {
    std::function<void(ResponseWriter&)> write;
    std::string body;
  };
  const Case cases[] = {
      {[](ResponseWriter& w) { base::SendResponse(w); }, "{\"success\":true}\n"},
      {[](ResponseWriter& w) { base::SendError(w, ""); }, "{\"success\":false}\n"},
      {[](ResponseWriter& w) { base::SendResponse(w, nullptr); }, "{\"success\":true,\"data\":null}\n"},
      {[](ResponseWriter& w) { base::SendResponse(w, Json::array()); }, "{\"success\":true,\"data\":[]}\n"},
      {[](ResponseWriter& w) { base::SendError(w, "a <b> & c"); },
       "{\"success\":false,\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n"},
      {[](ResponseWriter& w) {
         base::Send(w, base::Ok(Json{{"b", Json::array({1, "<"})}}));
       },
       "{\"success\":true,\"data\":{\"b\":[1,\"\\u003c\"]}}\n"},
      // Data already written as text goes out as it is.
      {[](ResponseWriter& w) { base::Send(w, base::OkText(R"([{"a":"\u003c"},2])")); },
       "{\"success\":true,\"data\":[{\"a\":\"\\u003c\"},2]}\n"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    w.Header().Set("Content-Type", "text/plain");
    c.write(w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

TEST(Envelope, CORSEchoesOnlyTheUIsOwnOrigins) {
  host::SetWindowOrigins({"http://window.local"});
  host::SetOwnExtensionKey(kExtensionKey);
  struct Case {
    std::string origin;
    std::string allow;  // empty: neither header
  };
  const Case cases[] = {
      {"", "*"},
      {"http://localhost:9345", ""},
      {"http://127.0.0.1:9345", "http://127.0.0.1:9345"},
      {"chrome-extension://" + kExtensionID, "chrome-extension://" + kExtensionID},
      {"chrome-extension://abcdef", ""},
      {"http://window.local", "http://window.local"},
      {"http://localhost:9345.evil.com", ""},
      {"http://localhost:93456", ""},
      {"https://example.com", ""},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"POST", "OPTIONS"}) {
      int calls = 0;
      auto h = base::WithCORS([&](ResponseWriter& w, const Request&) {
        ++calls;
        base::SendResponse(w);
      });
      Request r;
      r.method = method;
      if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
      ResponseWriter w;
      w.Header().Set("Access-Control-Max-Age", "1");
      h(w, r);
      SCOPED_TRACE(c.origin + " " + method);
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), c.allow);
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Credentials"), c.allow.empty() ? "" : "true");
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
      EXPECT_EQ(w.Header().Get("Access-Control-Expose-Headers"),
                "Content-Length, Content-Range, Content-Type, Authorization");
      EXPECT_EQ(w.Header().Values("Access-Control-Max-Age"), std::vector<std::string>{"86400"});
      EXPECT_NE(w.Header().Get("Access-Control-Allow-Headers").find("X-CSRF-Token"), std::string::npos);
      if (method == "OPTIONS") {
        EXPECT_EQ(w.Status(), 204);
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(calls, 0);
      } else {
        EXPECT_EQ(calls, 1);
      }
    }
  }
  host::SetWindowOrigins({});
  host::SetOwnExtensionKey("");
}

TEST(Envelope, WrongMethodIs405PlainText) {
  ResponseWriter w;
  Request r;
  r.method = "PUT";
  EXPECT_FALSE(base::AllowMethods(w, r, {"POST", "GET"}));
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Body(), "Method not allowed\n");
  r.method = "GET";
  ResponseWriter ok;
  EXPECT_TRUE(base::AllowMethods(ok, r, {"POST", "GET"}));
}

struct Sample {
  static constexpr const char* kName = "Sample";
  std::string task_id;
  int64_t page = 0;
  Json state;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("page", page).AnyObject("state", state); }
};

TEST(Envelope, DecodingReadsTheFirstValueWithKeysInAnyCase) {
  Request r;
  r.body = R"({"TASKID":"t1","Page":2,"extra":[1],"state":{"n":1}} trailing {"taskId":"no"})";
  ResponseWriter w;
  Sample s;
  ASSERT_TRUE(base::DecodeBody(w, r, s, base::DecodeFailure::kReaderMessage));
  EXPECT_EQ(s.task_id, "t1");
  EXPECT_EQ(s.page, 2);
  EXPECT_TRUE(s.state["n"].is_number_float()) << "values of any type come out as floats";
  EXPECT_EQ(w.Body(), "");

  Request null_body;
  null_body.body = "null";
  Sample empty;
  EXPECT_TRUE(base::DecodeBody(w, null_body, empty, base::DecodeFailure::kFixedText));
  EXPECT_EQ(empty.task_id, "");
}

TEST(Envelope, UndecodableBodiesAnswerTheRoutesErrorText) {
  struct Case {
    std::string body;
    std::string reader_message;  // a part of it
  };
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{not json", "parse error"},
      {R"({"taskId":5})", "expected a string, found number 5"},
      {R"({"page":1.5})", "expected an integer, found number 1.5"},
      {R"({"state":[1]})", "expected an object, found array"},
      {R"("text")", "expected an object, found string"},
      {std::string(2000, '[') + std::string(2000, ']'), "exceeded max depth"},
      {"\"" + std::string(base::kMaxBodyBytes, 'a') + "\"", "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Request r;
    r.body = c.body;
    for (auto style : {base::DecodeFailure::kReaderMessage, base::DecodeFailure::kFixedText}) {
      ResponseWriter w;
      Sample s;
      EXPECT_FALSE(base::DecodeBody(w, r, s, style));
      EXPECT_EQ(w.Status(), 200);
      auto env = utils::ParseJson(w.Body());
      ASSERT_TRUE(env);
      EXPECT_EQ((*env)["success"], false);
      const std::string error = (*env)["error"];
      if (style == base::DecodeFailure::kFixedText) {
        EXPECT_EQ(error, "Invalid request body");
      } else {
        EXPECT_NE(error.find(c.reader_message), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
