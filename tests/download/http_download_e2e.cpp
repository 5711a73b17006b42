// Downloads from a real nginx: interrupted and resumed with Range/If-Range, a source that changed between
// attempts, and a missing file.
#include "download/http_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using testing::Nginx;
using testing::TempDir;

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ n;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slow enough to interrupt part-way: 4 MiB at 1 MiB/s.
    nginx_ = std::make_unique<Nginx>(Nginx::Options{served_.path(), "1m", "", 0});
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
  }

  // Starts a download and cancels it once at least `after` bytes arrived; returns its outcome.
  DownloadOutcome interrupted(const std::string& url, std::int64_t after) {
    auto progress = NewProgress(0);
    auto [ctx, cancel] = withCancel(Context::background());
    std::jthread canceler([&, c = cancel](std::stop_token st) {
      while (!st.stop_requested() && progress->Downloaded.load() < after) std::this_thread::sleep_for(2ms);
      c();
    });
    return DownloadToFile(ctx, nullptr, url, dest(), 0, 0, progress);
  }

  std::string dest() const { return out_.file("movie.bin"); }
  static int requestsWithStatus(const Nginx& server, int status) {
    std::string log = server.accessLog();
    int n = 0;
    for (std::size_t pos = 0;
         (pos = log.find("\" " + std::to_string(status) + " ", pos)) != std::string::npos; ++pos)
      ++n;
    return n;
  }

  TempDir served_, out_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxDownload, InterruptedDownloadResumesByteIdentical) {
  // Large enough that the resumed part passes several write-back windows.
  const std::string content = randomBytes(40 << 20);
  served_.write("movie.bin", content);
  auto first = interrupted(nginx_->url("/movie.bin"), 1 << 20);
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(is(*first.error, ErrCanceled)) << first.error->text();
  const auto partSize = std::filesystem::file_size(dest() + ".part");
  EXPECT_GE(partSize, 1u << 20);
  EXPECT_LT(partSize, content.size());
  auto meta = decodePartMeta(*readFile(dest() + ".part.meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->hasStrongETag()) << meta->etag;

  // The same address served again without the throttle: same file, same validators.
  const int port = nginx_->port();
  nginx_.reset();
  Nginx fast(Nginx::Options{served_.path(), "", "", port});
  ASSERT_TRUE(fast.ok()) << fast.error();
  auto second = DownloadToFile(Context::background(), nullptr, fast.url("/movie.bin"), dest(), 0, 0, nullptr);
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(second.result->Bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(sha256File(Context::background(), dest())->hex, sha256Hex(content));
  EXPECT_EQ(requestsWithStatus(fast, 206), 1) << fast.accessLog();
  EXPECT_FALSE(fileExists(dest() + ".part"));
  EXPECT_FALSE(fileExists(dest() + ".part.meta.json"));
}

TEST_F(NginxDownload, ChangedSourceIsFetchedAgainFromTheStart) {
  served_.write("movie.bin", randomBytes(3 << 20));
  auto first = interrupted(nginx_->url("/movie.bin"), 512 << 10);
  ASSERT_TRUE(first.error);

  // A new file under the same name: another length and modification time, so another ETag.
  const std::string replaced = randomBytes((3 << 20) + 4096);
  served_.write("movie.bin", replaced);
  std::filesystem::last_write_time(served_.file("movie.bin"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto second =
      DownloadToFile(Context::background(), nullptr, nginx_->url("/movie.bin"), dest(), 0, 0, nullptr);
  ASSERT_FALSE(second.error) << second.error->text();
  EXPECT_EQ(sha256File(Context::background(), dest())->hex, sha256Hex(replaced));
  EXPECT_EQ(requestsWithStatus(*nginx_, 206), 0) << nginx_->accessLog();
}

TEST_F(NginxDownload, MissingFileIsExactlyHttp404) {
  auto out =
      DownloadToFile(Context::background(), nullptr, nginx_->url("/nothing.bin"), dest(), 0, 0, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "http_404");
  EXPECT_EQ(out.progress, nullptr);
}

TEST_F(NginxDownload, BandwidthLimitHoldsTheRate) {
  served_.write("small.bin", randomBytes(768 << 10));
  Nginx fast(served_.path());
  ASSERT_TRUE(fast.ok()) << fast.error();
  auto t0 = std::chrono::steady_clock::now();
  // The bucket starts with one second's worth, so 768 KiB at 256 KiB/s take about 2 s.
  auto out =
      DownloadToFile(Context::background(), nullptr, fast.url("/small.bin"), dest(), 0, 256 << 10, nullptr);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(out.error) << out.error->text();
  // The limiter guarantees the lower bound; a loaded machine may only make it later.
  EXPECT_GE(secs, 1.95);
  EXPECT_LT(secs, 10.0);
}

}  // namespace
}  // namespace qm::download
