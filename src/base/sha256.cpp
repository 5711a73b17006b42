/*
 * Computes SHA-256 through OpenSSL's EVP interface, fed piece by piece. The constructor starts the
 * hash, update may run many times, and digest or hexDigest closes it, after which the object takes
 * no more data. sha256Hex and sha256File each run that sequence on a hash of their own.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "base/oserror.h"

namespace qm {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(impl_->ctx, data, size);
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::hexDigest() {
  auto d = digest();
  return toHex(d.data(), d.size());
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// An empty file is no error: it gives the digest of no bytes and size 0. The size counts bytes
// read, so it matches what was hashed even if the file changes meanwhile.
Result<FileDigest> sha256File(const Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::vector<char> buf(1 << 20);
  Sha256 h;
  FileDigest out;
  for (;;) {
    if (auto e = ctx.err()) {
      ::close(fd);
      return fail(*e);
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    out.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  out.hex = h.hexDigest();
  return out;
}

}  // namespace qm
