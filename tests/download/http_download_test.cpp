// HTTP answers that a real static file server never gives (weak ETags, no length, broken or unasked-for
// ranges, a HEAD refused), from an in-process server.
#include "download/http_download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

// Records the files that reach the disk through fsync, so a test can tell a flushed file from one that only
// sits in the page cache (a crash cannot be staged here). The real call still runs.
namespace {
std::mutex syncedMu;
std::vector<std::pair<dev_t, ino_t>> syncedFiles;
}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lock(syncedMu);
    syncedFiles.emplace_back(st.st_dev, st.st_ino);
  }
  return real(fd);
}

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Seen {
  std::string method, range, ifRange;
};

class HTTPDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's own range handling would rewrite the scripted answers; the handlers read "Range"
    // themselves.
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.get_header_value("Range"), req.get_header_value("If-Range")});
      }
      if (req.method == "HEAD" && head_) {
        head_(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.Get("/f", [this](const httplib::Request& req, httplib::Response& res) { get_(req, res); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override { stopServer(); }
  // Waits for the server's handlers too, so that nothing of a test's own still runs in them.
  void stopServer() {
    stop_ = true;
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A partial file of the given bytes with a record for url().
  void leavePartial(const std::string& bytes, partMeta m) {
    dir_.write("out.bin.part", bytes);
    dir_.write("out.bin.part.meta.json", encodePartMeta(m));
  }
  partMeta metaFor(std::string etag, std::string lastModified, std::int64_t expected = 0) {
    return partMeta{url(), expected, std::move(etag), std::move(lastModified), "2026-01-02T03:04:05Z"};
  }
  DownloadOutcome download(std::int64_t expected = 0, const Context& ctx = Context::background()) {
    return DownloadToFile(ctx, nullptr, url(), dest(), expected, 0, nullptr);
  }
  std::string dest() const { return dir_.file("out.bin"); }
  bool partExists() const { return fileExists(dest() + ".part"); }

  TempDir dir_;
  httplib::Server svr_;
  std::function<void(const httplib::Request&, httplib::Response&)> get_, head_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  int port_ = 0;
  std::jthread thread_;
};

std::string bytes(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST_F(HTTPDownload, FreshDownloadKeepsItsRecordUntilPublished) {
  const std::string body = bytes(100000);
  std::string recordAtRequest;
  std::atomic<bool> release{false};
  get_ = [&](const httplib::Request&, httplib::Response& res) {
    recordAtRequest = dir_.read("out.bin.part.meta.json");
    res.set_header("ETag", "\"v1\"");
    res.set_header("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t off, std::size_t, httplib::DataSink& sink) {
                               // Half the body, then wait until the test has looked at the record.
                               if (off >= body.size() / 2) {
                                 while (!release && !stop_) std::this_thread::sleep_for(5ms);
                                 sink.write(body.data() + off, body.size() - off);
                               } else {
                                 sink.write(body.data(), body.size() / 2);
                               }
                               return true;
                             });
  };
  std::optional<DownloadOutcome> out;
  std::jthread client([&] { out = download(100000); });
  std::string recordDuringBody;
  for (int i = 0; i < 500 && recordDuringBody.find("etag") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    recordDuringBody = dir_.read("out.bin.part.meta.json");
  }
  release = true;
  client.join();
  stopServer();

  EXPECT_TRUE(
      hasPrefix(recordAtRequest, "{\"url\":\"" + url() + "\",\"expected_size\":100000,\"created_at\":\""))
      << recordAtRequest;
  EXPECT_EQ(recordAtRequest.back(), '}');
  auto during = decodePartMeta(recordDuringBody);
  ASSERT_TRUE(during) << recordDuringBody;
  EXPECT_EQ(during->etag, "\"v1\"");
  EXPECT_EQ(during->last_modified, "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_NE(recordDuringBody.find("\"etag\":\"\\\"v1\\\"\",\"last_modified\""), std::string::npos);

  ASSERT_FALSE(out->error) << out->error->text();
  EXPECT_EQ(out->result->FilePath, dest());
  EXPECT_EQ(out->result->Bytes, 100000);
  EXPECT_EQ(dir_.read("out.bin"), body);
  EXPECT_FALSE(partExists());
  EXPECT_FALSE(fileExists(dest() + ".part.meta.json"));
  EXPECT_EQ(out->progress->Downloaded.load(), 100000);
  EXPECT_EQ(out->progress->Expected.load(), 100000);
  EXPECT_EQ(std::filesystem::status(dest()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

// Which request a partial file leads to, and what becomes of it, by what its record holds.
TEST_F(HTTPDownload, ResumeOnlyWithAProvenValidator) {
  const std::string body = bytes(3000);
  struct Row {
    const char* name;
    partMeta meta;
    std::string wantRange, wantIfRange;
  };
  const std::vector<Row> rows = {
      {"other address", partMeta{"http://elsewhere/f", 0, "\"s\"", "", ""}, "", ""},
      {"other expected size", metaFor("\"s\"", "", 77), "", ""},
      {"weak etag only", metaFor("W/\"w\"", ""), "", ""},
      {"weak etag and last-modified", metaFor("W/\"w\"", "Tue, 03 Jan 2006 00:00:00 GMT"), "bytes=1000-",
       "Tue, 03 Jan 2006 00:00:00 GMT"},
      {"strong etag", metaFor("\"s\"", "Tue, 03 Jan 2006 00:00:00 GMT"), "bytes=1000-", "\"s\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_.clear();
    leavePartial(bytes(1000), row.meta);
    // The server ignores ranges: a whole answer always replaces the partial file.
    get_ = [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("ETag", "\"s\"");
      res.set_content(body, "application/octet-stream");
    };
    auto out = download();
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(dir_.read("out.bin"), body);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].range, row.wantRange);
    EXPECT_EQ(seen()[0].ifRange, row.wantIfRange);
  }
}

TEST_F(HTTPDownload, PartialAnswersAreChecked) {
  struct Row {
    const char* name;
    int status;
    std::string contentRange, etag;
    std::size_t bodySize;
    const char* err;
    std::size_t partAfter;
  };
  const Row rows[] = {
      {"range starts elsewhere", 206, "bytes 999-1999/2000", "\"s\"", 1001, "http_invalid_content_range",
       1000},
      {"range end past total", 206, "bytes 1000-2000/2000", "\"s\"", 1001, "http_invalid_content_range",
       1000},
      {"validator changed", 206, "bytes 1000-1999/2000", "\"t\"", 1000, "http_resume_validator_changed",
       1000},
      {"range short of the total", 206, "bytes 1000-1999/5000", "\"s\"", 1000,
       "http_incomplete_partial_response", 2000},
      {"complete range", 206, "bytes 1000-1999/2000", "\"s\"", 1000, nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    leavePartial(bytes(1000), metaFor("\"s\"", ""));
    get_ = [&](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      res.set_header("Content-Range", row.contentRange);
      res.set_header("ETag", row.etag);
      res.set_content(bytes(row.bodySize, 'q'), "application/octet-stream");
    };
    auto out = download();
    if (row.err == nullptr) {
      ASSERT_FALSE(out.error) << out.error->text();
      EXPECT_EQ(dir_.read("out.bin"), bytes(1000) + bytes(1000, 'q'));
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), row.err);
    EXPECT_EQ(std::filesystem::file_size(dest() + ".part"), row.partAfter);
    EXPECT_FALSE(fileExists(dest()));
  }
}

// A file replaced in place within one second: the first answer comes mid-rewrite (empty, new date), the
// next holds the whole new file under that same date. The old partial bytes must not survive under the new
// validator, or the next attempt would append the new file's tail to the old file's head.
TEST_F(HTTPDownload, ReplacedPartialNeverCarriesTheNewValidator) {
  const std::string oldDate = "Tue, 03 Jan 2006 00:00:00 GMT", newDate = "Wed, 04 Jan 2006 00:00:00 GMT";
  const std::string newBody = bytes(5000, 'n');
  leavePartial(bytes(1000, 'o'), metaFor("", oldDate, 5000));
  std::atomic<bool> rewritten{false};
  get_ = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Last-Modified", newDate);
    if (!rewritten) {
      res.set_content("", "application/octet-stream");
      return;
    }
    std::string range = req.get_header_value("Range");
    if (!range.empty() && req.get_header_value("If-Range") == newDate) {
      std::size_t from = std::stoul(range.substr(6));
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, newBody.size() - 1, newBody.size()));
      res.set_content(newBody.substr(from), "application/octet-stream");
      return;
    }
    res.set_content(newBody, "application/octet-stream");
  };
  auto first = download(5000);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->text(), "http_zero_length_response");
  rewritten = true;
  auto second = download(5000);
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_TRUE(dir_.read("out.bin") == newBody) << "the old partial's head was kept";
}

// A symbolic link planted at a partial file's name (or at its record's) points at someone else's file: it is
// never written through, whichever way the download would open it, and its size never becomes an offset.
TEST_F(HTTPDownload, LinksAtThePartialNamesAreNeverWrittenThrough) {
  const std::string body = bytes(3000);
  struct Row {
    const char* name;
    const char* linked;  // the name the link is planted at
    bool record;         // a valid resume record with a strong ETag lies beside it
    bool succeeds;
  };
  const Row rows[] = {
      {"partial file, no record (create)", ".part", false, false},
      {"partial file with a record (append)", ".part", true, false},
      {"resume record", ".part.meta.json", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_.clear();
    std::filesystem::remove(dest());
    const std::string victim = dir_.file("victim.bin");
    dir_.write("victim.bin", bytes(1000, 'v'));
    std::filesystem::create_symlink(victim, dest() + row.linked);
    if (row.record) dir_.write("out.bin.part.meta.json", encodePartMeta(metaFor("\"s\"", "")));
    get_ = [&](const httplib::Request& req, httplib::Response& res) {
      res.set_header("ETag", "\"s\"");
      if (!req.get_header_value("Range").empty()) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 1000-2999/3000");
        res.set_content(body.substr(1000), "application/octet-stream");
        return;
      }
      res.set_content(body, "application/octet-stream");
    };
    auto out = download();
    EXPECT_EQ(dir_.read("victim.bin"), bytes(1000, 'v'));
    ASSERT_LE(seen().size(), 1u);
    for (const Seen& req : seen())
      EXPECT_EQ(req.range, "") << "the link's target was taken for a partial file";
    if (row.succeeds) {
      ASSERT_FALSE(out.error) << out.error->text();
      EXPECT_EQ(dir_.read("out.bin"), body);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->text().find("symbolic links"), std::string::npos) << out.error->text();
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest())));
    }
    std::filesystem::remove(dest() + ".part");
    std::filesystem::remove(dest() + ".part.meta.json");
  }
}

TEST_F(HTTPDownload, PartialAnswerToAWholeRequestIsRefused) {
  get_ = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-9/10");
    res.set_content(bytes(10), "application/octet-stream");
  };
  auto out = download();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "http_unexpected_partial_response");
  EXPECT_EQ(out.progress, nullptr);
}

TEST_F(HTTPDownload, RangeNotSatisfiableIsConfirmedBeforePublishing) {
  // HEAD answers: 200 with the partial file's length, or refused (405) so that the one-byte probe decides.
  for (bool headRefused : {false, true}) {
    SCOPED_TRACE(headRefused ? "HEAD refused" : "HEAD answered");
    seen_.clear();
    leavePartial(bytes(1000), metaFor("\"s\"", ""));
    head_ = [&](const httplib::Request&, httplib::Response& res) {
      if (headRefused) {
        res.status = 405;
        return;
      }
      res.set_header("ETag", "\"s\"");
      res.set_header("Content-Length", "1000");
      res.status = 200;
    };
    get_ = [&](const httplib::Request& req, httplib::Response& res) {
      res.set_header("ETag", "\"s\"");
      if (req.get_header_value("Range") == "bytes=0-0") {
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-0/1000");
        res.set_content("a", "application/octet-stream");
        return;
      }
      res.status = 416;
      res.set_header("Content-Range", "bytes */1000");
    };
    auto out = download();
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(out.result->Bytes, 1000);
    EXPECT_EQ(dir_.read("out.bin"), bytes(1000));
    EXPECT_FALSE(fileExists(dest() + ".part.meta.json"));
    EXPECT_EQ(out.progress->Downloaded.load(), 1000);
    EXPECT_EQ(seen().size(), headRefused ? 3u : 2u);
  }

  // Nothing to confirm against: no partial file.
  std::filesystem::remove(dest());
  head_ = nullptr;
  auto out = download();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "http_416_unverified_partial");

  // A total that is not the partial file's size.
  leavePartial(bytes(1000), metaFor("\"s\"", ""));
  get_ = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */999");
  };
  out = download();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "http_416_unverified_partial");
  EXPECT_TRUE(partExists());
}

// A partial file left by a cancelled attempt was never flushed; when a 416 shows it is already complete, it
// must reach the disk before it is published, as every other finished download does.
TEST_F(HTTPDownload, CompletePartialIsFlushedBeforePublishing) {
  std::ofstream(dest() + ".part", std::ios::binary) << bytes(1000);
  dir_.write("out.bin.part.meta.json", encodePartMeta(metaFor("\"s\"", "")));
  struct stat part {};
  ASSERT_EQ(::stat((dest() + ".part").c_str(), &part), 0);
  {
    std::lock_guard lock(syncedMu);
    syncedFiles.clear();
  }
  head_ = [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"s\"");
    res.set_header("Content-Length", "1000");
  };
  get_ = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */1000");
  };
  auto out = download();
  ASSERT_FALSE(out.error) << out.error->text();
  std::lock_guard lock(syncedMu);
  EXPECT_NE(std::find(syncedFiles.begin(), syncedFiles.end(), std::pair{part.st_dev, part.st_ino}),
            syncedFiles.end())
      << syncedFiles.size() << " other files were flushed";
}

TEST_F(HTTPDownload, SizeRules) {
  struct Row {
    const char* name;
    std::int64_t expected;
    bool announceLength;
    std::size_t bodySize;
    const char* err;
  };
  const Row rows[] = {
      {"empty answer where a size is expected", 500, true, 0, "http_zero_length_response"},
      {"empty answer, nothing expected", 0, true, 0, nullptr},
      {"no length, short body", 500, false, 400, "http_size_mismatch: received=400 expected=500"},
      {"no length, expected body", 400, false, 400, nullptr},
      {"no length, nothing expected", 0, false, 123, nullptr},
      {"announced length wins over the expected size", 999, true, 300, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dest());
    get_ = [&](const httplib::Request&, httplib::Response& res) {
      std::string body = bytes(row.bodySize);
      if (row.announceLength) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](std::size_t, httplib::DataSink& sink) {
                                         if (!body.empty()) sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    };
    auto out = download(row.expected);
    if (row.err) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->text(), row.err);
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(out.result->Bytes, static_cast<std::int64_t>(row.bodySize));
    EXPECT_EQ(dir_.read("out.bin"), bytes(row.bodySize));
  }
}

TEST_F(HTTPDownload, StatusCodesAndInputs) {
  HTTPClient noFollow;
  noFollow.FollowRedirects = false;
  for (int status : {302, 500, 404, 403}) {
    get_ = [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status == 302) res.set_header("Location", "/elsewhere");
    };
    auto out = DownloadToFile(Context::background(), &noFollow, url(), dest(), 0, 0, nullptr);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "http_" + std::to_string(status));
    EXPECT_EQ(out.progress, nullptr);
  }
  EXPECT_EQ(DownloadToFile(Context::background(), nullptr, "  ", dest(), 0, 0, nullptr).error->text(),
            "empty_url");
  EXPECT_EQ(DownloadToFile(Context::background(), nullptr, url(), " ", 0, 0, nullptr).error->text(),
            "empty_dest_path");
  auto scheme = DownloadToFile(Context::background(), nullptr, "file:///etc/passwd", dest(), 0, 0, nullptr);
  ASSERT_TRUE(scheme.error);
  EXPECT_NE(scheme.error->text().find("unsupported protocol"), std::string::npos) << scheme.error->text();
}

// The download client follows redirects as a plain client does, to http and https only; one it may not
// follow is the answer.
TEST_F(HTTPDownload, RedirectsAreFollowedToHttpOnly) {
  const std::string body = bytes(2000);
  dir_.write("local.txt", "a local file");
  struct Row {
    const char* name;
    int status;
    std::string location;  // where /f sends a request without "hop"
    const char* err;       // nullptr: the file arrives
  };
  const Row rows[] = {
      {"302 to the file", 302, "/f?hop=1", nullptr},
      {"307 to an absolute address", 307, url() + "?hop=1", nullptr},
      {"302 to file://", 302, "file://" + dir_.file("local.txt"), "http_302"},
      {"301 to another scheme", 301, "ftp://127.0.0.1/f", "http_301"},
      {"more than 10 hops", 302, "/f", "http_302"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    seen_.clear();
    std::filesystem::remove(dest());
    get_ = [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("hop")) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      res.status = row.status;
      res.set_header("Location", row.location);
    };
    auto out = download();
    if (row.err == nullptr) {
      ASSERT_FALSE(out.error) << out.error->text();
      EXPECT_EQ(dir_.read("out.bin"), body);
      EXPECT_EQ(seen().size(), 2u);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), row.err);
    EXPECT_FALSE(fileExists(dest()));
    EXPECT_FALSE(partExists());
  }
  EXPECT_EQ(seen().size(), 11u) << "the first request and 10 redirects";
}

// A resumed download whose address moved to another host: the range and its validator go along, the password
// of the first address does not.
TEST_F(HTTPDownload, ResumeAcrossARedirectKeepsTheRangeButNotTheCredentials) {
  const std::string body = bytes(3000);
  httplib::Server other;
  std::mutex otherMu;
  std::vector<std::pair<std::string, std::string>> otherSeen;  // {authorization, range + " " + if-range}
  other.Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(otherMu);
      otherSeen.emplace_back(req.get_header_value("Authorization"),
                             req.get_header_value("Range") + " " + req.get_header_value("If-Range"));
    }
    res.set_header("ETag", "\"s\"");
    res.status = 206;
    res.set_header("Content-Range", "bytes 1000-2999/3000");
    res.set_content(body.substr(1000), "application/octet-stream");
  });
  other.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const int otherPort = other.bind_to_any_port("127.0.0.1");
  std::jthread otherThread([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(1ms);

  std::string firstAuth;
  get_ = [&](const httplib::Request& req, httplib::Response& res) {
    firstAuth = req.get_header_value("Authorization");
    res.status = 302;
    res.set_header("Location", fmt::format("http://127.0.0.1:{}/moved", otherPort));
  };
  const std::string secretURL = fmt::format("http://fetcher:s3cr3tpw@127.0.0.1:{}/f", port_);
  dir_.write("out.bin.part", body.substr(0, 1000));
  dir_.write("out.bin.part.meta.json", encodePartMeta(partMeta{secretURL, 0, "\"s\"", "", ""}));
  auto out = DownloadToFile(Context::background(), nullptr, secretURL, dest(), 0, 0, nullptr);
  other.stop();
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(dir_.read("out.bin"), body);
  EXPECT_FALSE(firstAuth.empty()) << "the first host was given the credentials";
  std::lock_guard lock(otherMu);
  ASSERT_EQ(otherSeen.size(), 1u);
  EXPECT_EQ(otherSeen[0].first, "") << "credentials went to another host";
  EXPECT_EQ(otherSeen[0].second, "bytes=1000- \"s\"");
}

// Error texts reach the log and the screen; a password in the address must not.
TEST_F(HTTPDownload, ErrorTextsHideTheAddressPassword) {
  const std::string secretURL = "http://fetcher:s3cr3tpw@127.0.0.1:" + std::to_string(port_) + "/f";
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto canceled = DownloadToFile(ctx, nullptr, secretURL, dest(), 0, 0, nullptr);
  stopServer();
  auto refused = DownloadToFile(Context::background(), nullptr, secretURL, dest(), 0, 0, nullptr);
  for (const auto* out : {&canceled, &refused}) {
    ASSERT_TRUE(out->error);
    const std::string text = out->error->text();
    EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos) << text;
    EXPECT_NE(text.find("fetcher:***@127.0.0.1"), std::string::npos) << text;
  }
}

TEST(RedactedURL, OnlyThePasswordGoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pw@h/x", "http://u:***@h/x"},
      {"https://u:p@w@h:8080?a=b", "https://u:***@h:8080?a=b"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://h:80/?q=a:b@c#f", "http://h:80/?q=a:b@c#f"},
      {"not an address", "not an address"},
      // Every form libcurl fetches: one or three slashes, a guessed scheme, a password holding ":" or "\\".
      {"http:/u:pw@host/x", "http:/u:***@host/x"},
      {"http:///u:pw@host/x", "http:///u:***@host/x"},
      {"u:pw@host/x", "u:***@host/x"},
      {"HTTP://u:pw@h", "HTTP://u:***@h"},
      {"http:u:pw@host/x", "http:***@host/x"},
      {R"(http:\\u:pw@h/)", "http:***@h/"},
      {"http://:pw@h/", "http://:***@h/"},
      {"http://u:p%40w@h/a@b", "http://u:***@h/a@b"},
      {"http://u:@h/", "http://u:@h/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactedURL(in), want) << in;
}

TEST_F(HTTPDownload, CancelKeepsThePartialAndAGivenProgress) {
  const std::string body = bytes(50000);
  get_ = [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"s\"");
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t off, std::size_t, httplib::DataSink& sink) {
                               if (off == 0) return sink.write(body.data(), 20000);
                               while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(5ms);
                               return false;
                             });
  };
  auto progress = NewProgress(0);
  const Time start = progress->Start.load();
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceler([&, c = cancel] {
    while (progress->Downloaded.load() < 20000) std::this_thread::sleep_for(2ms);
    c();
  });
  auto out = DownloadToFile(ctx, nullptr, url(), dest(), 0, 0, progress);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrCanceled)) << out.error->text();
  EXPECT_EQ(out.progress, progress);
  EXPECT_EQ(progress->Start.load(), start);
  EXPECT_EQ(progress->Expected.load(), 50000);
  EXPECT_EQ(dir_.read("out.bin.part"), body.substr(0, 20000));
  EXPECT_TRUE(fileExists(dest() + ".part.meta.json"));
  stopServer();
}

TEST(ContentRangeChecks, Table) {
  struct Row {
    const char* value;
    std::int64_t offset;
    bool ok;
  };
  const Row rows[] = {
      {"bytes 10-19/20", 10, true},  {" bytes 10-19/20 ", 10, true},
      {"bytes 10-19/19", 10, false}, {"bytes 10-9/20", 10, false},
      {"bytes 11-19/20", 10, false}, {"bytes 10-19/*", 10, false},
      {"bytes=10-19/20", 10, false}, {"bytes 10-19/99999999999999999999", 10, false},
  };
  for (const auto& r : rows) EXPECT_EQ(validateContentRange(r.value, r.offset).has_value(), r.ok) << r.value;
  EXPECT_TRUE(validUnsatisfiedRange("", 5));
  EXPECT_TRUE(validUnsatisfiedRange("bytes */5", 5));
  EXPECT_FALSE(validUnsatisfiedRange("bytes */6", 5));
  EXPECT_FALSE(validUnsatisfiedRange("bytes 0-4/5", 5));
}

}  // namespace
}  // namespace qm::download

namespace qm::download {
namespace {

TEST(HTTPSDownload, TrustComesFromTheClientsRoots) {
  TempDir dir;
  testing::TestCA ca(dir, "https");
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.issue("server", {});
  httplib::SSLServer svr(leaf.chain.c_str(), leaf.key.c_str());
  svr.Get("/f",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f";

  auto untrusted = DownloadToFile(Context::background(), nullptr, url, dir.file("a.txt"), 0, 0, nullptr);
  ASSERT_TRUE(untrusted.error);
  EXPECT_NE(untrusted.error->text().find("tls"), std::string::npos) << untrusted.error->text();
  EXPECT_FALSE(fileExists(dir.file("a.txt")));

  HTTPClient client;
  client.CAFile = ca.certPath();
  auto trusted = DownloadToFile(Context::background(), &client, url, dir.file("a.txt"), 0, 0, nullptr);
  ASSERT_FALSE(trusted.error) << trusted.error->text();
  EXPECT_EQ(dir.read("a.txt"), "secret");
  svr.stop();
}

}  // namespace
}  // namespace qm::download
