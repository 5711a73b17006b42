// The TLS policy of an IRC connection: the client settings for each mode, the pin check and the common-name
// allowance for listed legacy hosts, and a TLS client session over a socket (the check of a job's choice is
// in rules/tls_policy.h). Every check runs inside the handshake, so nothing is sent to a server that has not
// passed it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/rules/tls_policy.h"
#include "download/progress.h"

namespace qm::download {

// The pin of a certificate: Base64 of the SHA-256 of its DER subject-public-key-info.
std::string spkiPinOf(X509* cert);

enum class TLSVerify {
  Standard,  // chain to the roots and the host name (subject alternative names only)
  Legacy,    // verifyIRCServerCertificate as the hook
  Pinned,    // the pin check as the hook; neither chain nor host name
  None,      // no verification at all
};

struct TLSConfig {
  std::string ServerName;
  TLSVerify Verify = TLSVerify::Standard;
  std::string Roots;  // a PEM file of trusted roots; empty means the system's
  std::string Pin;    // for Pinned
};

// The settings for a connection to host under a validated mode.
TLSConfig ircTLSConfigForPolicy(std::string_view host, std::string_view mode, std::string_view pin);
// Strict settings with the given roots (empty: the system's); the legacy hook for a listed host.
TLSConfig ircTLSConfigWithRoots(std::string_view host, std::string_view roots);
TLSConfig ircTLSConfig(std::string_view host);

// Whether host (a name, never an address) is listed in QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS; read at every call.
bool legacyCNEnabled(std::string_view host);

// The verification of a listed legacy host over the peer's chain (leaf first, then intermediates).
qm::Status verifyIRCServerCertificate(std::string_view host, std::string_view roots,
                                      STACK_OF(X509) * peerChain);
// The pin check over the peer's chain.
qm::Status checkSPKIPin(std::string_view pin, STACK_OF(X509) * peerChain);

// The oldest queued OpenSSL error as text ("unknown error" when none); the queue is cleared.
std::string opensslErrorText();

struct TLSVerifyState;

// A TLS client session over a connected socket, which it owns and closes.
class TLSConn {
 public:
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake on fd (taken over, also on failure) with the checks of cfg; ends early when ctx ends
  // or the deadline passes ("i/o timeout").
  static qm::Result<std::unique_ptr<TLSConn>> Handshake(const Context& ctx, int fd, const TLSConfig& cfg,
                                                        std::chrono::steady_clock::time_point deadline);

  // Reads what is available, waiting until the deadline ("i/o timeout"); ErrEOF at the end of the stream.
  ReadResult Read(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline);
  qm::Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Wakes any blocked Read or WriteAll from another thread (a closer); they then fail.
  void Shutdown();
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  TLSConn(int fd, SSL_CTX* ctx, SSL* ssl, std::unique_ptr<TLSVerifyState> state);
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<TLSVerifyState> state_;
};

}  // namespace qm::download
