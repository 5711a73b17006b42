// Test certificates made at test time with the openssl command-line tool: a CA and leaf certificates it
// signs, with or without subject alternative names, or already expired. EC P-256 keys keep it fast.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

struct CertFiles {
  std::string cert;   // PEM certificate
  std::string key;    // PEM private key
  std::string chain;  // the certificate followed by its issuer (for servers that send the chain)
};

class TestCA {
 public:
  // Creates "<dir>/<name>-ca.pem" and its key. ok() tells whether openssl succeeded.
  TestCA(const TempDir& dir, std::string name = "test");
  bool ok() const { return ok_; }
  const std::string& certPath() const { return cert_; }

  struct LeafOptions {
    std::string commonName = "localhost";
    std::vector<std::string> altNames = {"DNS:localhost", "IP:127.0.0.1"};  // empty: no SAN extension
    int days = 2;  // -1 makes a certificate that expired a day ago
  };
  // A leaf for TLS servers signed by this CA; empty paths when openssl failed.
  CertFiles issue(const std::string& name, const LeafOptions& options) const;

 private:
  const TempDir& dir_;
  std::string name_, cert_, key_;
  bool ok_ = false;
};

// A self-signed server certificate (its own issuer), e.g. for pinning.
CertFiles selfSigned(const TempDir& dir, const std::string& name, const std::string& commonName = "localhost",
                     int days = 2);

}  // namespace qm::testing
