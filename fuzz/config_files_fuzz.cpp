// client.json and irc-secrets.json as read from disk: decoding never crashes, and what decodes is written and
// read back to the same record. Protected values are sealed afresh on every write (a new nonce), so the
// round trip compares records and the written JSON with the protected values blanked. The first byte picks
// the file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "config/codec.h"
#include "config/secrets.h"
#include "fuzz_check.h"

namespace {

using namespace qm::config;

// The written JSON with every protected value blanked.
std::string blanked(const std::string& text) {
  auto j = qm::parseJson(text);
  QM_FUZZ_CHECK(j.has_value());
  qm::Json& root = *j;
  auto blank = [](qm::Json& o, const char* key) {
    if (o.is_object() && o.contains(key) && o[key].is_string() && !o[key].get<std::string>().empty())
      o[key] = "<sealed>";
  };
  blank(root, "client_token");
  if (root.contains("irc") && root["irc"].is_object()) {
    for (auto& [k, v] : root["irc"].items()) {
      if (k == "networks" && v.is_array()) {
        for (auto& n : v) {
          for (const char* part : {"nickserv", "sasl"})
            if (n.is_object() && n.contains(part)) blank(n[part], "password");
        }
      } else if (v.is_object()) {  // irc-secrets.json: networks by key
        for (const char* part : {"nickserv", "sasl"})
          if (v.contains(part)) blank(v[part], "password");
      }
    }
  }
  return qm::dumpCompact(root);
}

void clientFile(std::string_view text) {
  auto first = decodeClientFile(text, "client.json", nullptr);
  if (!first) return;
  auto once = encodeClientFile(*first, first->IRC);
  QM_FUZZ_CHECK(once.has_value());
  auto second = decodeClientFile(*once, "client.json", nullptr);
  QM_FUZZ_CHECK(second.has_value());
  QM_FUZZ_CHECK(second->ClientToken == first->ClientToken);
  auto twice = encodeClientFile(*second, second->IRC);
  QM_FUZZ_CHECK(twice.has_value());
  auto third = decodeClientFile(*twice, "client.json", nullptr);
  QM_FUZZ_CHECK(third.has_value());
  QM_FUZZ_CHECK(third->ClientToken == second->ClientToken && third->IRC == second->IRC);
  QM_FUZZ_CHECK(blanked(*once) == blanked(*twice));
}

void secretsFile(std::string_view text) {
  auto first = decodeSecretsFile(text, "irc-secrets.json", nullptr);
  if (!first) return;
  auto once = encodeSecretsFile(*first);
  QM_FUZZ_CHECK(once.has_value());
  auto second = decodeSecretsFile(*once, "irc-secrets.json", nullptr);
  QM_FUZZ_CHECK(second.has_value());
  auto twice = encodeSecretsFile(*second);
  QM_FUZZ_CHECK(twice.has_value());
  auto third = decodeSecretsFile(*twice, "irc-secrets.json", nullptr);
  QM_FUZZ_CHECK(third.has_value());
  QM_FUZZ_CHECK(third->AutoRegister == second->AutoRegister &&
                third->RegistrationEmail == second->RegistrationEmail && third->Networks == second->Networks);
  QM_FUZZ_CHECK(blanked(*once) == blanked(*twice));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protection key lives in a folder of this run only.
  char dir[] = "/tmp/qm-fuzz-config.XXXXXX";
  QM_FUZZ_CHECK(mkdtemp(dir) != nullptr);
  setenv("XDG_DATA_HOME", dir, 1);
  qm::log::setOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    clientFile(text);
  else
    secretsFile(text);
  return 0;
}
