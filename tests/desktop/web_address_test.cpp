#include "desktop/web_address.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

TEST(DesktopPairingURL, Cases) {
  struct Case {
    const char* address;
    const char* code;
    std::string want;
  };
  const Case cases[] = {
      {"https://srv.example/clients/new", " AB-12 ", "https://srv.example/clients/new?pairing_code=AB-12"},
      {"  https://srv.example/clients/new?z=1&pairing_code=old&a=x%20y ", "NEW",
       "https://srv.example/clients/new?a=x+y&pairing_code=NEW&z=1"},
      {"https://srv.example/p?b=2&a=1", "  ", "https://srv.example/p?b=2&a=1"},  // unchanged without a code
      {"HTTPS://Srv.Example:8443/p#frag", "c d&e", "https://Srv.Example:8443/p?pairing_code=c+d%26e#frag"},
      {"", "C1", std::string(kDefaultPairingPage) + "?pairing_code=C1"},
      {"   ", "", std::string(kDefaultPairingPage)},
      {"http://bad host/", "C1", "http://bad host/"},  // does not parse: as it is
      {"http://h/%zz", "C1", "http://h/%zz"},
      {":nope", "C1", ":nope"},
      {"https://srv.example/p?broken=%zz&k=v", "C1", "https://srv.example/p?k=v&pairing_code=C1"},
      {"/clients/new", "C1", "/clients/new?pairing_code=C1"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildPairingURL(c.address, c.code), c.want) << c.address;
}

TEST(DesktopPairingURL, OnlyAbsoluteWebAddressesAreOpened) {
  auto ok = pairingAddressToOpen("https://srv.example/clients/new", "AB");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://srv.example/clients/new?pairing_code=AB");

  for (const char* address :
       {"file:///etc/passwd", "javascript:alert(1)", "/clients/new", "srv.example/clients/new",
        "http://bad host/", "ftp://srv.example/x", "mailto:a@b"}) {
    EXPECT_FALSE(pairingAddressToOpen(address, "AB")) << address;
  }
  auto unparsable = pairingAddressToOpen("http://h/%zz", "AB");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text(), "parse \"http://h/%zz\": invalid URL escape");

  EXPECT_TRUE(webAddressToOpen("https://dl.example/quillmoss-1.5.0.exe"));
  EXPECT_FALSE(webAddressToOpen("file:///tmp/x.exe"));
  EXPECT_FALSE(webAddressToOpen(""));
}

TEST(DesktopQuery, DecodeAndEncode) {
  auto q = parseQuery("b=2&a=1&a=0&sp=a+b&pct=%41%2B&semi=1;2&&novalue");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(q["sp"], (std::vector<std::string>{"a b"}));
  EXPECT_EQ(q["pct"], (std::vector<std::string>{"A+"}));
  EXPECT_FALSE(q.contains("semi"));
  EXPECT_EQ(q["novalue"], (std::vector<std::string>{""}));
  EXPECT_EQ(encodeQuery(q), "a=1&a=0&b=2&novalue=&pct=A%2B&sp=a+b");
  EXPECT_EQ(encodeQuery({{"k", {"ä ~-_."}}}), "k=%C3%A4+~-_.");
}

}  // namespace
}  // namespace qm::desktop
