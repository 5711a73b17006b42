/*
 * Makes short-lived certificates by running openssl, with all files kept in the caller's TempDir.
 * TestCA creates the CA pair once, and issue then makes a key and a request, signs the request
 * with the CA key and writes the chain. selfSigned takes the same two steps but signs with the
 * leaf's own key. TestCA keeps a reference to the folder object, which must therefore outlive it.
 */
#include "support/test_certs.h"

#include <fstream>
#include <sstream>

#include "support/process.h"

namespace qm::testing {
namespace {

// "-nodes" leaves the key unencrypted, so openssl asks for no passphrase.
const std::vector<std::string> kKeyArgs = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

bool run(std::vector<std::string> argv) {
  // An openssl that is not found gives 127 and one killed at the time limit 137, so both count as
  // failure.
  return runProcess(argv).status == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestCA::TestCA(const TempDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {
  cert_ = dir_.file(name_ + "-ca.pem");
  key_ = dir_.file(name_ + "-ca.key");
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  argv.insert(argv.end(), kKeyArgs.begin(), kKeyArgs.end());
  argv.insert(argv.end(),
              {"-keyout", key_, "-out", cert_, "-subj", "/CN=" + name_ + " test CA", "-days", "2", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  ok_ = run(argv);
}

CertFiles TestCA::issue(const std::string& name, const LeafOptions& o) const {
  CertFiles f{dir_.file(name + ".pem"), dir_.file(name + ".key"), dir_.file(name + "-chain.pem")};
  std::string csr = dir_.file(name + ".csr"), ext = dir_.file(name + ".ext");
  std::string extText = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (!o.altNames.empty()) {
    extText += "subjectAltName=";
    for (std::size_t i = 0; i < o.altNames.size(); ++i) extText += (i ? "," : "") + o.altNames[i];
    extText += "\n";
  }
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << extText;
  std::vector<std::string> req = {"openssl", "req", "-new"};
  req.insert(req.end(), kKeyArgs.begin(), kKeyArgs.end());
  req.insert(req.end(), {"-keyout", f.key, "-out", csr, "-subj", "/CN=" + o.commonName});
  if (!run(req) ||
      !run({"openssl", "x509", "-req", "-in", csr, "-CA", cert_, "-CAkey", key_, "-CAcreateserial", "-out",
            f.cert, "-days", std::to_string(o.days), "-extfile", ext}))
    return {};
  // The leaf comes first and its issuer second, the order in which TLS sends a chain.
  std::ofstream(f.chain) << slurp(f.cert) << slurp(cert_);
  return f;
}

CertFiles selfSigned(const TempDir& dir, const std::string& name, const std::string& commonName, int days) {
  // The chain is the certificate file itself, as there is no separate issuer to append.
  CertFiles f{dir.file(name + ".pem"), dir.file(name + ".key"), dir.file(name + ".pem")};
  std::string csr = dir.file(name + ".csr"), ext = dir.file(name + ".ext");
  std::ofstream(ext) << "subjectAltName=DNS:" << commonName << "\nextendedKeyUsage=serverAuth\n";
  std::vector<std::string> req = {"openssl", "req", "-new"};
  req.insert(req.end(), kKeyArgs.begin(), kKeyArgs.end());
  req.insert(req.end(), {"-keyout", f.key, "-out", csr, "-subj", "/CN=" + commonName});
  // "x509 -req" accepts a negative number of days (an expired certificate); "req -x509" does not.
  if (!run(req) || !run({"openssl", "x509", "-req", "-in", csr, "-signkey", f.key, "-out", f.cert, "-days",
                         std::to_string(days), "-extfile", ext}))
    return {};
  return f;
}

}  // namespace qm::testing
