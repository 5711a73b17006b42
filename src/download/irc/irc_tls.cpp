/*
 * Opens TLS client connections to IRC servers on a non-blocking socket and decides whether the
 * server's certificate is accepted. A policy string becomes a TLSConfig, whose Verify value picks
 * the path in the handshake: OpenSSL's own verification, the hook for legacy and pinned hosts, or
 * none. The hook leaves its error in a state object owned by the connection, where the handshake
 * finds it. Handshake, read and write share one pattern: clear OpenSSL's error queue, make the
 * call, and when it wants the socket, wait up to the caller's deadline and repeat the call.
 */
#include "download/irc/irc_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"

namespace qm::download {

namespace {

std::string base64(const std::uint8_t* data, std::size_t n) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

// The host is copied because inet_pton needs a terminating NUL, which a string_view does not
// promise. The 16 bytes hold an IPv6 address, the larger of the two, and are not used further.
bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Empty roots mean the default locations of the OpenSSL installation, anything else the path of a
// certificate file. The caller owns the store.
qm::Result<StorePtr> makeStore(std::string_view roots) {
  StorePtr store(X509_STORE_new());
  if (!store) return fail("tls: " + opensslErrorText());
  int rc = roots.empty() ? X509_STORE_set_default_paths(store.get())
                         : X509_STORE_load_file(store.get(), std::string(roots).c_str());
  if (rc != 1) return fail(fmt::format("tls: load trusted roots {}: {}", roots, opensslErrorText()));
  return store;
}

// Verifies leaf with the chain's intermediates against store for TLS server use at the current time; with a
// non-empty host also its name (subject alternative names only, as standard verification does).
qm::Status verifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * chain, std::string_view host) {
  X509_STORE_CTX* x = X509_STORE_CTX_new();
  if (x == nullptr) return fail("tls: " + opensslErrorText());
  qm::Status res = ok();
  // The chain only offers intermediates; trust comes from the store alone. Errors from here on are
  // kept in res instead of returned, so that the context is freed on every path.
  if (X509_STORE_CTX_init(x, store, leaf, chain) != 1) {
    res = fail("tls: " + opensslErrorText());
  } else {
    X509_STORE_CTX_set_purpose(x, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(x);
    if (!host.empty()) {
      // Without this flag OpenSSL would fall back to the common name of a certificate that has no
      // DNS names.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      std::string h(host);
      // An address is compared with the IP entries of the certificate, a name with its DNS
      // entries.
      if (isIPAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
      }
    }
    // Only 1 is success; zero and negative results are both failures.
    if (X509_verify_cert(x) != 1) {
      res = fail(fmt::format("tls: failed to verify certificate: {}",
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(x))));
    }
  }
  X509_STORE_CTX_free(x);
  // A failed verification leaves entries in the thread's error queue, which would mislead the next
  // SSL_get_error.
  ERR_clear_error();
  return res;
}

// The name test on its own, so that the caller can tell a wrong name from a bad chain.
bool leafMatchesHost(X509* leaf, std::string_view host) {
  if (host.empty()) return false;
  std::string h(host);
  if (isIPAddress(host)) return X509_check_ip_asc(leaf, h.c_str(), 0) == 1;
  return X509_check_host(leaf, h.c_str(), h.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn;
  // When a subject names several, the last one counts.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    // Assigned with its length, so that bytes after an embedded NUL are kept. A failed conversion
    // leaves the earlier name in place.
    if (len >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return cn;
}

}  // namespace

// The base64 of the SHA-256 over the DER form of the public key, so a renewed certificate with the
// same key keeps its pin. Empty when the key cannot be encoded.
std::string spkiPinOf(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len < 0) return {};
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return base64(digest, sizeof digest);
}

// The pin takes the place of chain and name checks: a self-signed certificate passes if it is
// within its dates and its key has the pinned digest.
qm::Status checkSPKIPin(std::string_view pin, STACK_OF(X509) * peerChain) {
  if (peerChain == nullptr || sk_X509_num(peerChain) == 0) return fail("irc_tls_pin_missing_certificate");
  X509* leaf = sk_X509_value(peerChain, 0);
  // The comparison gives a negative value for a time in the past, a positive one for the future
  // and 0 for a time it cannot read. Both tests include 0, so an unreadable date is refused.
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
    return fail("irc_tls_pin_certificate_expired_or_not_yet_valid");
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (len < 0) return fail(Error::wrap(Error(opensslErrorText()), "irc_tls_pin_invalid_key: %w"));
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  auto want = decodeSPKIPin(pin);
  // A pin that cannot be decoded is reported as a mismatch. The comparison reads 32 bytes from
  // both sides, so a decoded pin must hold that many.
  if (!want || CRYPTO_memcmp(want->data(), digest, sizeof digest) != 0) return fail("irc_tls_pin_mismatch");
  return ok();
}

// The variable is a comma-separated list, read anew on each call. Entries are trimmed and compared
// whole without regard to case: "alpha, Beta" allows "beta" but no name below it. An IP address is
// never allowed.
bool legacyCNEnabled(std::string_view host) {
  if (isIPAddress(host)) return false;
  const char* v = std::getenv("QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS");
  if (v == nullptr) return false;
  for (const auto& entry : split(v, ",")) {
    std::string e = trim(entry);
    if (!e.empty() && equalFold(e, host)) return true;
  }
  return false;
}

// Full verification comes first and the common name is only a fallback. For host "alpha" and a
// certificate with CN "alpha" and no alternative names, the first check fails on the name, the CN
// matches, the chain passes without a host, and the certificate is accepted. The allow list is not
// consulted here: ircTLSConfigWithRoots has applied it by choosing Legacy.
qm::Status verifyIRCServerCertificate(std::string_view host, std::string_view roots,
                                      STACK_OF(X509) * peerChain) {
  if (peerChain == nullptr || sk_X509_num(peerChain) == 0) return fail("irc_tls_no_peer_certificate");
  X509* leaf = sk_X509_value(peerChain, 0);
  auto store = makeStore(roots);
  if (!store) return fail(Error::wrap(store.error(), "irc_tls_verification_failed: %w"));
  auto chainRes = verifyChain(store->get(), leaf, peerChain, host);
  if (chainRes) return ok();
  if (!leafMatchesHost(leaf, host)) {
    // A certificate that has alternative names is judged by them alone; its common name is not
    // looked at.
    if (X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0)
      return fail(Error::wrap(chainRes.error(), "irc_tls_san_required: %w"));
    Error hostErr(fmt::format("tls: certificate is not valid for host {}", host));
    // The common name must equal the whole host, so a wildcard in it matches nothing.
    if (isIPAddress(host) || host.empty() || contains(host, "*") || !equalFold(commonName(leaf), host))
      return fail(Error::wrap(hostErr, "irc_tls_common_name_mismatch: %w"));
    // The first failure may have had more causes than the name. The empty host drops the name
    // check and leaves chain, purpose and dates to be tested.
    auto noHost = verifyChain(store->get(), leaf, peerChain, "");
    if (!noHost) return fail(Error::wrap(noHost.error(), "irc_tls_legacy_cn_chain_invalid: %w"));
    log::printf("IRC TLS: accepted CA-verified legacy CN certificate for explicitly allowed host {} (no SAN)",
                host);
    return ok();
  }
  // The name was right here, so the cause lies in the chain or the dates.
  return fail(Error::wrap(chainRes.error(), "irc_tls_verification_failed: %w"));
}

TLSConfig ircTLSConfigWithRoots(std::string_view host, std::string_view roots) {
  TLSConfig cfg{
      .ServerName = std::string(host), .Verify = TLSVerify::Standard, .Roots = std::string(roots), .Pin = {}};
  // A listed host is verified by the hook; the others stay with OpenSSL's built-in check.
  if (legacyCNEnabled(host)) cfg.Verify = TLSVerify::Legacy;
  return cfg;
}

TLSConfig ircTLSConfig(std::string_view host) {
  return ircTLSConfigWithRoots(host, "");
}

TLSConfig ircTLSConfigForPolicy(std::string_view host, std::string_view mode, std::string_view pin) {
  if (mode.empty() || mode == "strict") return ircTLSConfig(host);
  if (mode == "unverified")
    return TLSConfig{.ServerName = std::string(host), .Verify = TLSVerify::None, .Roots = {}, .Pin = {}};
  // Any other mode ends here, so an unknown one demands a matching pin instead of skipping
  // verification.
  return TLSConfig{
      .ServerName = std::string(host), .Verify = TLSVerify::Pinned, .Roots = {}, .Pin = std::string(pin)};
}

// What the verification hooks need, and the failure they found, kept for the life of the session.
struct TLSVerifyState {
  // A copy, because the hook reads it through a pointer that must not depend on the caller's
  // config.
  TLSConfig cfg;
  std::optional<Error> err;
};

namespace {

// Stands in for OpenSSL's whole chain verification: 1 accepts, 0 ends the handshake. The chain is
// the one the server sent, leaf first, and is only borrowed.
int verifyHook(X509_STORE_CTX* x, void* arg) {
  auto* st = static_cast<TLSVerifyState*>(arg);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x);
  qm::Status res = st->cfg.Verify == TLSVerify::Pinned
                       ? checkSPKIPin(st->cfg.Pin, chain)
                       : verifyIRCServerCertificate(st->cfg.ServerName, st->cfg.Roots, chain);
  if (res) return 1;
  // OpenSSL carries only a numeric code, so the full error is kept here for Handshake to report.
  st->err = res.error();
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Waits until fd is ready for what OpenSSL asked for; false on the deadline.
qm::Status waitFor(int fd, int sslErr, std::chrono::steady_clock::time_point deadline) {
  // The direction follows what OpenSSL asked for, not the caller's operation: a read may need to
  // send and a write to receive.
  pollfd p{fd, static_cast<short>(sslErr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    // The cast cuts off part of a millisecond, so one is added: 5.9 ms left becomes 5 and waits 6,
    // not waking just short of the deadline. The cap of 2^30 ms, about 12 days, fits an int; after
    // it the loop works out the rest anew.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return ok();
    if (rc < 0 && errno != EINTR) return fail(osError("poll", errno));
  }
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away must give a write error, never a
// SIGPIPE that ends the process.
int noSignalWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  // A retry flag left from an earlier call would make a real failure look like a socket that is
  // merely not ready.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(BIO_get_fd(b, nullptr), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int noSignalRead(BIO* b, char* data, std::size_t len, std::size_t* readBytes) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, len, 0);
  if (n > 0) {
    *readBytes = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Remembered in the BIO's flags, from which BIO_CTRL_EOF answers OpenSSL's question whether
    // the stream has ended.
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long noSignalCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // The descriptor is stored as a number in the data pointer itself, so nothing is allocated
      // and no destroy callback is needed. BIO_set_fd passes the address of an int, which is read
      // here.
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      int fd = BIO_get_init(b) ? static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))) : -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    // Nothing is buffered here, but OpenSSL flushes during the handshake and would take 0 as a
    // failure.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    default:
      (void)num;
      return 0;
  }
}

BIO* newNoSignalSocketBIO(int fd) {
  // Built once, on first use, and shared by all connections for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write_ex(m, noSignalWrite);
    BIO_meth_set_read_ex(m, noSignalRead);
    BIO_meth_set_ctrl(m, noSignalCtrl);
    return m;
  }();
  BIO* b = BIO_new(method);
  // BIO_NOCLOSE, because the descriptor belongs to TLSConn, whose destructor closes it.
  if (b != nullptr) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

}  // namespace

TLSConn::TLSConn(int fd, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<TLSVerifyState> state)
    : fd_(fd), ctx_(ctx), ssl_(ssl), state_(std::move(state)) {}

// Freeing the session also frees its BIO. Both calls accept null, as a handshake that fails early
// needs. state_ goes after this body, so the hook's pointer outlives the session.
TLSConn::~TLSConn() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Takes over fd from the start: every failure closes it, here by hand and later through conn. The
// caller must not close it again.
qm::Result<std::unique_ptr<TLSConn>> TLSConn::Handshake(const Context& ctx, int fd, const TLSConfig& cfg,
                                                        std::chrono::steady_clock::time_point deadline) {
  ERR_clear_error();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return fail(osError("fcntl", e));
  }
  auto state = std::make_unique<TLSVerifyState>(TLSVerifyState{.cfg = cfg, .err = std::nullopt});
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  // Made before sctx is tested, so that from here on each return releases whatever exists so far.
  std::unique_ptr<TLSConn> conn(new TLSConn(fd, sctx, nullptr, std::move(state)));
  if (sctx == nullptr) return fail("tls: " + opensslErrorText());
  TLSVerifyState* st = conn->state_.get();
  // With the second option a peer that closes without a TLS goodbye reads as a plain end of
  // stream, not as a protocol error.
  SSL_CTX_set_options(sctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  switch (cfg.Verify) {
    case TLSVerify::Standard: {
      int rc = cfg.Roots.empty() ? SSL_CTX_set_default_verify_paths(sctx)
                                 : SSL_CTX_load_verify_file(sctx, cfg.Roots.c_str());
      if (rc != 1) return fail(fmt::format("tls: load trusted roots {}: {}", cfg.Roots, opensslErrorText()));
      SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
      break;
    }
    case TLSVerify::Legacy:
    case TLSVerify::Pinned:
      SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(sctx, verifyHook, st);
      break;
    case TLSVerify::None:
      SSL_CTX_set_verify(sctx, SSL_VERIFY_NONE, nullptr);
      break;
  }
  // The session copies the verification settings when it is made, so it comes after them.
  SSL* ssl = SSL_new(sctx);
  if (ssl == nullptr) return fail("tls: " + opensslErrorText());
  conn->ssl_ = ssl;
  BIO* bio = newNoSignalSocketBIO(fd);
  if (bio == nullptr) return fail("tls: " + opensslErrorText());
  // The session takes ownership of the BIO; given for both directions, it counts as one reference.
  SSL_set_bio(ssl, bio, bio);
  const bool ip = isIPAddress(cfg.ServerName);
  // A literal address is not a valid server name indication; every name is sent.
  if (!ip && !cfg.ServerName.empty()) SSL_set_tlsext_host_name(ssl, cfg.ServerName.c_str());
  // The other modes set no name here: the hook does its own checking, and None has no check.
  if (cfg.Verify == TLSVerify::Standard) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.ServerName.c_str());
    } else {
      SSL_set1_host(ssl, cfg.ServerName.c_str());
    }
  }
  // Shutting the socket down wakes a poll in waitFor at once. The descriptor stays open, so its
  // number cannot be reused meanwhile.
  auto reg = ctx.on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(fd, e, deadline); !w) return fail(w.error());
      continue;
    }
    // The causes go from the most telling to the least: a cancellation also breaks the socket, and
    // a refusal by the hook also shows as a general OpenSSL failure.
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    if (st->err) return fail(*st->err);
    if (cfg.Verify == TLSVerify::Standard && SSL_get_verify_result(ssl) != X509_V_OK)
      return fail(fmt::format("tls: failed to verify certificate: {}",
                              X509_verify_cert_error_string(SSL_get_verify_result(ssl))));
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return fail(fmt::format("tls handshake failed: {}", errno != 0 ? errnoText(errno) : "EOF"));
    return fail("tls handshake failed: " + opensslErrorText());
  }
  // The callback holds only the descriptor's number, so it must be gone before the connection can
  // close it. The test after it catches a cancellation that came just as the handshake finished.
  reg.reset();
  if (ctx.canceled()) return fail(ctx.errOrCanceled());
  // A server that sent no certificate at all never reached a hook.
  if (SSL_get0_peer_certificate(ssl) == nullptr) {
    if (cfg.Verify == TLSVerify::Pinned) return fail("irc_tls_pin_missing_certificate");
    if (cfg.Verify == TLSVerify::Legacy) return fail("irc_tls_no_peer_certificate");
  }
  return conn;
}

// Returns as soon as some bytes are there, not when buf is full. On a time-out no bytes are lost:
// a partly received record stays inside OpenSSL for the next call.
ReadResult TLSConn::Read(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, len, &n) == 1) return ReadResult{n, std::nullopt};
    // SSL_read_ex returns 0 on every failure, hence the constant.
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(fd_, e, deadline); !w) return ReadResult{0, w.error()};
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return ReadResult{0, Error(ErrEOF)};
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return ReadResult{0, errno != 0 ? osError("read", errno) : Error(ErrEOF)};
    return ReadResult{0, Error("tls read: " + opensslErrorText())};
  }
}

// Empty data succeeds without a call to OpenSSL. After a want result the same bytes must be
// offered again, which holds because data moves only on success.
qm::Status TLSConn::WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) {
      data.remove_prefix(n);
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // A record may be half sent at this point, so after a time-out no other data may follow on
      // this connection.
      if (auto w = waitFor(fd_, e, deadline); !w) return w;
      continue;
    }
    // errno can be 0 when the peer simply went away; EPIPE then gives the error a cause.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return fail(osError("write", errno != 0 ? errno : EPIPE));
    return fail("tls write: " + opensslErrorText());
  }
  return ok();
}

// Ends both directions but keeps the descriptor open until the destructor, so a thread still
// waiting on it wakes without its number being reused.
void TLSConn::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

// Takes the oldest error and drops the rest, so it gives the cause once per failure; a second call
// says "unknown error". Code that looks at the queue must do so before calling it.
std::string opensslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace qm::download
