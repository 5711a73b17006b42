/*
 * Seals short secrets with Protect, opens them again with Unprotect, and checks the key file
 * behind both. Each test points XDG_DATA_HOME or HOME at a temporary folder, because the key's
 * path is derived from them; changing the variable midway therefore acts as a change of user.
 * Protect creates a missing key, Unprotect does not, and an unusable key is left as it is.
 */
#include "platform/protect.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Returns the permission bits, or 0 if the path cannot be examined, which the tests use as a sign
// that no file exists.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Protect, RoundTripCreatesAPrivateKeyOnFirstUse) {
  TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  std::string keyPath = data.path() + "/quillmoss/protect.key";
  ASSERT_EQ(protectKeyPath(), keyPath);

  auto a = Protect("s3cret");
  ASSERT_TRUE(a) << a.error().text();
  auto b = Protect("s3cret");
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->starts_with(std::string(kProtectMagic) + static_cast<char>(kProtectVersion)));
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_NE(*a, *b) << "every blob gets its own nonce";
  EXPECT_EQ(Unprotect(*a).value_or("?"), "s3cret");
  EXPECT_EQ(Unprotect(*b).value_or("?"), "s3cret");
  // An empty secret is valid too; the "?" fallback keeps a failure to open from looking like an
  // empty result.
  EXPECT_EQ(Unprotect(Protect("").value()).value_or("?"), "");

  EXPECT_EQ(modeOf(keyPath), 0600u);
  EXPECT_EQ(modeOf(data.path() + "/quillmoss"), 0700u);
  EXPECT_EQ(data.read("quillmoss/protect.key").size(), 32u);
}

TEST(Protect, DamagedForeignOrUnknownBlobsDoNotOpen) {
  TempDir data, other;
  std::string blob;
  {
    ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
    blob = Protect("hunter2").value();
  }
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  // Flips the lowest bit of one byte in a copy, the smallest damage possible, and leaves the
  // original blob intact.
  auto flipped = [&](std::size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The offsets follow the blob's layout: bytes 0 to 3 magic, byte 4 version, then 12 bytes of
  // nonce from 5, so the cipher text starts at 5 + 12 = 17. The tag sits at the end.
  const std::pair<const char*, std::string> cases[] = {
      {"cipher byte", flipped(5 + 12)},
      {"tag byte", flipped(blob.size() - 1)},
      {"nonce byte", flipped(5)},
      {"version", flipped(4)},
      {"magic", flipped(0)},
      {"truncated", blob.substr(0, 20)},
      {"plain text", "hunter2"},
  };
  for (const auto& [what, b] : cases) EXPECT_FALSE(Unprotect(b)) << what;
  EXPECT_TRUE(looksProtected(flipped(4))) << "a blob of another version is still recognised as protected";
  EXPECT_FALSE(looksProtected("hunter2"));

  // From here the key path leads into an empty folder, so the intact blob meets a missing key.
  ScopedEnv foreign("XDG_DATA_HOME", other.path().c_str());
  EXPECT_FALSE(Unprotect(blob)) << "another user's key must not open it";
  EXPECT_EQ(modeOf(other.path() + "/quillmoss/protect.key"), 0u) << "unprotect never creates a key";
}

TEST(Protect, AnUnusableKeyFileIsNeverReplaced) {
  TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  // Five bytes where a key has 32. Replacing the file would make every blob sealed with the
  // earlier key unreadable, so Protect has to fail instead.
  data.write("quillmoss/protect.key", "short");
  EXPECT_FALSE(Protect("x"));
  EXPECT_EQ(data.read("quillmoss/protect.key"), "short");
}

TEST(Protect, KeyLivesBelowHomeWithoutAnAbsoluteDataFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  // A null value unsets the variable, and a relative one is ignored. The cast gives both list
  // elements the same type, which deduction of the list needs.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/data"}) {
    ScopedEnv x("XDG_DATA_HOME", xdg);
    EXPECT_EQ(protectKeyPath(), home.path() + "/.local/share/quillmoss/protect.key");
  }
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  ASSERT_TRUE(Protect("v"));
  EXPECT_EQ(modeOf(home.path() + "/.local/share/quillmoss/protect.key"), 0600u);
}

}  // namespace
}  // namespace qm::platform
