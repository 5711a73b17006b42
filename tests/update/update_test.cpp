/*
 * Tests the release check against a loopback HTTP server, and the version comparison directly. A
 * test sets the answer, calls Check, and then compares the result and the request the server
 * recorded. The server handles requests on its own thread, so answers must be set before Check is
 * called and the recorded fields read after it returns. Refusals are mostly compared by their full
 * error text, so rewording a message in the update code breaks these tests.
 */
#include "update/update.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace qm::update {
namespace {

// Platform and Arch are untidy on purpose: the first test expects " Darwin " and "ARM" to reach
// the server as macos and armv7.
buildinfo::Info build(std::string version = "1.4.0") {
  buildinfo::Info info;
  info.Version = std::move(version);
  info.Platform = " Darwin ";
  info.Arch = "ARM";
  info.Variant = "";
  info.Language = "de";
  return info;
}

// A loopback release endpoint whose answer each test sets.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/api/client-release/latest", [this](const httplib::Request& req, httplib::Response& res) {
      // Keeps the raw text after the question mark, so tests see parameter order and encoding.
      // Without a question mark, npos + 1 wraps to 0 and the whole target is kept.
      lastQuery_ = req.target.substr(req.target.find('?') + 1);
      lastAccept_ = req.get_header_value("Accept");
      hadAuthorization_ = req.has_header("Authorization");
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, contentType_.c_str());
    });
    // Binding happens in the constructor and not in the thread, so base() has the real port as
    // soon as the object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket is bound and listening before the thread starts: early requests wait in the backlog.
  }
  ~ReleaseServer() {
    // stop() makes listen_after_bind return; without it the join would wait forever, and
    // destroying a thread that is still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body, std::string contentType = "application/json") {
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }
  std::string location_, lastQuery_, lastAccept_;
  bool hadAuthorization_ = false;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  int status_ = 200;
  std::string body_, contentType_ = "application/json";
};

TEST(ReleaseCheck, NewerReleaseIsReportedWithItsAddress) {
  ReleaseServer srv;
  // The answer also checks tolerance: a "v" before the version, an unknown field, and a content
  // type in mixed case with a charset must all be accepted.
  srv.answer(200, R"({"version":"v1.5.0","download_url":"/downloads/quillmoss-1.5.0.exe","extra":1})",
             "Application/JSON; charset=utf-8");
  // The two extra slashes must be dropped, or the request path would not match the handler and
  // DownloadURL would differ from the one expected below.
  auto st = Check(Context::background(), srv.base() + "//", {}, build());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->Available);
  EXPECT_EQ(st->Latest, "1.5.0");
  EXPECT_EQ(st->Installed, "1.4.0");
  EXPECT_EQ(st->DownloadURL, srv.base() + "/downloads/quillmoss-1.5.0.exe");
  EXPECT_FALSE(isZero(st->CheckedAt));
  // Parameters are expected in alphabetical order, and the empty variant is still sent.
  EXPECT_EQ(srv.lastQuery_, "arch=armv7&lang=de&platform=macos&variant=");
  EXPECT_EQ(srv.lastAccept_, "application/json");
  EXPECT_FALSE(srv.hadAuthorization_);
}

TEST(ReleaseCheck, AnswersThatAreRefused) {
  // The 302 row expects the redirect to be reported as a status, like the 500. The path rows cover
  // another host, a query, dot segments both plain and percent-encoded, and a path outside
  // /downloads/.
  struct Case {
    int status;
    std::string body, type, want;
  } cases[] = {
      {302, "", "text/html", "update check status 302"},
      {500, "{}", "application/json", "update check status 500"},
      {200, R"({"version":"1.5.0","download_url":"/downloads/x"})", "text/plain",
       "invalid update response content type"},
      {200, R"({"version":" 1.5.0","download_url":"/downloads/x"})", "application/json",
       "invalid published version"},
      {200, R"({"version":"1.5.0.1","download_url":"/downloads/x"})", "application/json",
       "invalid published version"},
      {200, R"({"version":"1.5.0","download_url":"https://evil.example/downloads/x"})", "application/json",
       "invalid published artifact path"},
      {200, R"({"version":"1.5.0","download_url":"//evil.example/downloads/x"})", "application/json",
       "invalid published artifact path"},
      {200, R"({"version":"1.5.0","download_url":"/downloads/x?y=1"})", "application/json",
       "invalid published artifact path"},
      {200, R"({"version":"1.5.0","download_url":"/downloads/%2e%2e/x"})", "application/json",
       "invalid published artifact path"},
      {200, R"({"version":"1.5.0","download_url":"/downloads/../admin"})", "application/json",
       "invalid published artifact path"},
      {200, R"({"version":"1.5.0","download_url":"/other/x"})", "application/json",
       "invalid published artifact path"},
  };
  ReleaseServer srv;
  for (const auto& c : cases) {
    srv.answer(c.status, c.body, c.type);
    auto st = Check(Context::background(), srv.base(), {}, build());
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.want) << c.body;
  }
  srv.answer(200, R"({"version":"1.5.0","download_url":"/downloads/"})");
  EXPECT_TRUE(Check(Context::background(), srv.base(), {}, build())) << "exactly /downloads/ passes";
  // The 5000 letters alone push the body past the limit. Only failure is checked here, not the
  // message.
  srv.answer(200, "{\"version\":\"1.5.0\",\"download_url\":\"/downloads/" + std::string(5000, 'a') + "\"}");
  EXPECT_FALSE(Check(Context::background(), srv.base(), {}, build()))
      << "an answer past 4096 bytes cannot decode";
}

TEST(ReleaseCheck, ServerAddressRules) {
  struct Case {
    std::string base, want;  // empty want: the address passes (the request then fails to connect)
  } cases[] = {
      {"http://localhost:1", ""},
      {"http://127.0.0.1:1/", ""},
      {"http://[::1]:1", ""},
      {"http://127.9.9.9:1", ""},
      {"http://LocalHost:1", "update server must use HTTPS"},
      {"http://example.com", "update server must use HTTPS"},
      {"http://10.0.0.1", "update server must use HTTPS"},
      {"ftp://127.0.0.1", "update server must use HTTPS"},
      {"http://127.0.0.1:1/base", "invalid update server URL"},
      {"https://user@example.com", "invalid update server URL"},
      {"https://example.com/?q=1", "invalid update server URL"},
      {"https://example.com#top", "invalid update server URL"},
      {"not a url", "invalid update server URL"},
  };
  for (const auto& c : cases) {
    auto st = Check(Context::background(), c.base, {std::chrono::milliseconds(2000), ""}, build());
    // Accepted addresses fail too, so the error text is what tells a passed rule from a refused
    // one.
    ASSERT_FALSE(st) << c.base;
    if (c.want.empty()) {
      EXPECT_NE(st.error().text().find("connection refused"), std::string::npos)
          << c.base << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.want) << c.base;
    }
  }
}

TEST(ReleaseCheck, DevelopmentBuildsAndVersionOrder) {
  ReleaseServer srv;
  srv.answer(200, R"({"version":"9.9.9","download_url":"/downloads/x"})");
  auto st = Check(Context::background(), srv.base(), {}, build("dev"));
  ASSERT_TRUE(st);
  // A "dev" build is offered nothing, even with 9.9.9 published, yet the check itself succeeds.
  EXPECT_TRUE(st->DevelopmentBuild);
  EXPECT_FALSE(st->Available);

  // Parts compare as numbers, so 1.02.3 equals 1.2.3 and 2.0.0 is above 1.99.99. A part too large
  // for 32 bits counts as 4294967295, which makes the last pair equal. Outer spaces are accepted
  // here, although Check refuses a published " 1.5.0".
  struct Case {
    std::string a, b;
    int order;
    bool stable;
  } cases[] = {
      {"1.2.3", "1.2.4", -1, true},  {"v1.2.3", "1.2.3", 0, true},
      {"1.02.3", "1.2.3", 0, true},  {"2.0.0", "1.99.99", 1, true},
      {" 1.0.0 ", "1.0.0", 0, true}, {"1.0", "1.0.0", 0, false},
      {"V1.0.0", "1.0.0", 0, false}, {"99999999999.0.0", "4294967295.0.0", 0, true},
  };
  for (const auto& c : cases) {
    // An order of 0 means equal only when stable is true: "1.0" against "1.0.0" also gives 0, but
    // with stable false.
    auto [order, stable] = CompareStable(c.a, c.b);
    EXPECT_EQ(order, c.order) << c.a << " " << c.b;
    EXPECT_EQ(stable, c.stable) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qm::update
