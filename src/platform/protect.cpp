/*
 * Seals and opens byte strings with AES-256-GCM under one key file per user. Protect and Unprotect
 * both load the key from disk on each call and hold it in a Key, which wipes it at the end of the
 * call. Only Protect may create the key; Unprotect fails without one, because a fresh key could
 * not open an existing blob. Both sides must agree on the header, nonce and tag sizes below, since
 * the blob carries no lengths.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/random.h"

namespace qm::platform {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 5;  // magic + version

// The key bytes are wiped when the holder goes away.
struct Key {
  std::string bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Opens first and checks the descriptor afterwards, so the type test applies to the very file that
// is read. A symbolic link as the last path component is refused by O_NOFOLLOW.
Result<std::string> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("protection key " + path + " is not a regular file"));
  }
  // One byte more than a key, so that a file that is too long shows: 33 bytes or more give 33, not
  // 32, and are refused like a short file.
  std::string key(kKeySize + 1, '\0');
  const ssize_t got = readFull(fd, key.data(), key.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(kKeySize)) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(Error("protection key " + path + " has the wrong size"));
  }
  key.resize(kKeySize);
  return key;
}

// Writes a fresh key under a temporary name and links it into place, so that no reader ever sees a partial
// key and two processes racing on first use end up with the same one (the loser reads the winner's key).
Result<std::string> createKey(const std::string& path) {
  std::string dir = dirName(path);
  if (auto st = makeDirs(dir, 0700); !st) return fail(st.error());
  std::string key = randomBytes(kKeySize);
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  // RemoveStaleKeyTemps looks for this same prefix, so the two must change together.
  std::string tmp = joinPath(dir, ".protect.key.tmp-" + randomHex(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  // The mode given to open is reduced by the umask; this sets exactly 0600.
  Status st = ::fchmod(fd, 0600) == 0 ? ok() : fail(pathError("chmod", tmp, errno));
  if (st) {
    ssize_t n = ::write(fd, key.data(), key.size());
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(key.size())) st = fail(pathError("write", tmp, n < 0 ? errno : EIO));
  }
  // The content is flushed before the final name exists, so a crash does not leave that name on a
  // key that was not written out.
  if (st && ::fsync(fd) != 0) st = fail(pathError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
  bool lost = false;
  // Unlike rename, link fails when the target exists, so a key that another process has just put
  // there is not overwritten.
  if (st && ::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      lost = true;
    else
      st = fail(pathError("link", path, errno));
  }
  ::unlink(tmp.c_str());
  if (!st) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(st.error());
  }
  if (lost) {
    OPENSSL_cleanse(key.data(), key.size());
    return readKey(path);
  }
  // Makes the new name durable before the key is used; otherwise a crash could lose the key of a
  // blob already stored.
  if (auto synced = syncDir(dir); !synced) return fail(synced.error());
  return key;
}

Result<std::string> loadKey(bool create) {
  std::string path = protectKeyPath();
  if (path.empty()) return fail(Error("data protection: no user data folder (XDG_DATA_HOME and HOME unset)"));
  auto key = readKey(path);
  if (key || !create) return key;
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as present. The result is then
  // readKey's error, because a replacement key would make the existing blobs unreadable.
  if (::lstat(path.c_str(), &st) == 0) return key;  // present but unusable: never replace it
  return createKey(path);
}

}  // namespace

// A relative XDG_DATA_HOME counts as unset. With only HOME=/home/u the result is
// /home/u/.local/share/quillmoss/protect.key.
std::string protectKeyPath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::string(home) + "/.local/share";
  else
    return "";
  return joinPath(joinPath(base, "quillmoss"), "protect.key");
}

Result<int> RemoveStaleKeyTemps() {
  std::string path = protectKeyPath();
  if (path.empty()) return 0;
  return removeStaleTempFiles(dirName(path), {".protect.key.tmp-"});
}

bool looksProtected(std::string_view blob) {
  // A blob shorter than the magic gives a shorter piece, which compares unequal.
  return blob.substr(0, kProtectMagic.size()) == kProtectMagic;
}

// Every call draws a new random nonce, so sealing the same text twice gives different blobs. The
// blob is 33 bytes longer than the text: 100 bytes become 133.
Result<std::string> Protect(std::string_view plain) {
  auto loaded = loadKey(true);
  if (!loaded) return fail(Error::wrap(loaded.error(), "protect: %w"));
  Key key{std::move(*loaded)};

  std::string out;
  out.reserve(kHeaderSize + kNonceSize + plain.size() + kTagSize);
  out.append(kProtectMagic);
  out.push_back(static_cast<char>(kProtectVersion));
  out.append(randomBytes(kNonceSize));
  // Points into out, so nothing may be appended to out between here and the init call that takes
  // the nonce.
  const auto* nonce = reinterpret_cast<const unsigned char*>(out.data() + kHeaderSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string cipher(plain.size() + kTagSize, '\0');
  auto* cbuf = reinterpret_cast<unsigned char*>(cipher.data());
  int len = 0, fin = 0;
  // The order is fixed: cipher, nonce length, then key and nonce, the header, the text, and the
  // tag last. The update without an output buffer feeds the header as authenticated data only. GCM
  // does not pad, so the ciphertext is as long as the text and the tag goes right behind it.
  bool good = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                                kHeaderSize) == 1 &&
              EVP_EncryptUpdate(ctx.get(), cbuf, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), cbuf + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cbuf + plain.size()) == 1;
  if (!good) return fail(Error("protect: encryption failed"));
  out.append(cipher);
  return out;
}

Result<std::string> Unprotect(std::string_view blob) {
  if (!looksProtected(blob)) return fail(Error("unprotect: not a protected value"));
  // The length is tested first because a blob of just the magic has no byte 4.
  if (blob.size() < kHeaderSize || static_cast<unsigned char>(blob[4]) != kProtectVersion)
    return fail(Error("unprotect: unsupported version"));
  // Keeps the subtraction for cipherLen from wrapping. The shortest valid blob has 33 bytes and
  // opens to an empty string.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize) return fail(Error("unprotect: value too short"));
  auto loaded = loadKey(false);
  if (!loaded) return fail(Error::wrap(loaded.error(), "unprotect: %w"));
  Key key{std::move(*loaded)};

  const auto* data = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = data + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  std::size_t cipherLen = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  unsigned char tag[kTagSize];
  std::copy(cipher + cipherLen, cipher + cipherLen + kTagSize, tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(cipherLen, '\0');
  auto* pbuf = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // Mirrors Protect, with the same header bytes as authenticated data; the expected tag must be
  // set before the final call.
  bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.bytes.data()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, data, kHeaderSize) == 1 &&
              EVP_DecryptUpdate(ctx.get(), pbuf, &len, cipher, static_cast<int>(cipherLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  // The final call compares the tag. Until it succeeds the decrypted bytes are unverified, so on
  // failure they are wiped and not returned.
  if (good && EVP_DecryptFinal_ex(ctx.get(), pbuf + len, &fin) == 1) return plain;
  OPENSSL_cleanse(plain.data(), plain.size());
  return fail(Error("unprotect: the value does not open with this user's key"));
}

}  // namespace qm::platform
