/*
 * Checks which addresses may be handed to a browser, and how the opener program is run and its
 * outcome reported. The fixture writes small shell scripts that stand in for the opener, so no
 * browser starts and the arguments can be read back from a file.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>

#include "support/temp_dir.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformBrowser, OnlyAbsoluteWebAddressesPass) {
  struct Case {
    const char* address;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://example.org/clients/new?pairing_code=AB12", true},
           {"HTTP://Example.org", true},
           {"http://user@host:8080/x", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"-help", false},
           {"example.org/clients/new", false},
           {"https://", false},
           {"https:///path", false},
           {"http://:80/", false},
           {"https://host/a b", false},
           {"https://host/\nx", false},
           {"", false},
       }) {
    EXPECT_EQ(checkWebAddress(c.address).has_value(), c.ok) << c.address;
  }
}

class PlatformFakeOpener : public ::testing::Test {
 protected:
  // Writes the body as an executable script and returns its path. A second call in the same test
  // overwrites the first script, since the name is fixed.
  std::string opener(const std::string& body) {
    std::string path = dir.write("opener.sh", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testing::TempDir dir;
};

TEST_F(PlatformFakeOpener, HandsTheAddressAsOneArgument) {
  std::string args = dir.file("args");
  // Brackets each argument, so an address split in two would appear as two bracketed groups.
  std::string prog = opener("for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + args + "'");
  ASSERT_TRUE(openInBrowser(Context(), "https://h/p?a=1&b=$(x);y", prog));
  EXPECT_EQ(dir.read("args"), "[https://h/p?a=1&b=$(x);y]");

  auto refused = openInBrowser(Context(), "file:///etc/passwd", prog);
  ASSERT_FALSE(refused);
  EXPECT_EQ(dir.read("args"), "[https://h/p?a=1&b=$(x);y]");  // never started
}

TEST_F(PlatformFakeOpener, FailureAndForegroundBrowser) {
  auto failed = openInBrowser(Context(), "https://h/", opener("echo 'no method available' >&2; exit 3"));
  ASSERT_FALSE(failed);
  // The message joins the program, its exit status and what it wrote to standard error, without
  // the final line break.
  EXPECT_EQ(failed.error().text(),
            "open address: " + dir.file("opener.sh") + " exited with status 3: no method available");

  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  // The script sleeps far beyond the 200 ms deadline, yet the call succeeds: an opener that is
  // still running then is taken for a browser in the foreground.
  EXPECT_TRUE(openInBrowser(ctx, "https://h/", opener("sleep 20")));
  cancel();

  EXPECT_FALSE(openInBrowser(Context(), "https://h/", "qm-no-such-opener"));
}

}  // namespace
}  // namespace qm::platform
