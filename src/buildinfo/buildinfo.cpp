/*
 * Builds the description of the running program from values fixed at compile time. Current hands
 * the build macros and the compiled architecture to FromValues, which trims each value, fills the
 * empty ones and returns an Info; VersionText and StartLogLines then turn that Info into text.
 */
#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qm::buildinfo {
namespace {

std::string clean(std::string_view value, std::string_view fallback) {
  std::string_view v = trimSpace(value);
  // Drops a single lower-case "v" and the space after it: " v1.2 " gives "1.2", and "v" alone
  // gives the fallback. This applies to variant, commit and date too, as they share this helper.
  if (!v.empty() && v.front() == 'v') v = trimSpace(v.substr(1));
  return v.empty() ? std::string(fallback) : std::string(v);
}

constexpr std::string_view compiledPlatform() {
#if defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

constexpr std::string_view compiledArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string normalizeLanguage(std::string_view value) {
  // Whatever is not "de" in some letter case becomes "en", empty text included.
  return toLower(trimSpace(value)) == "de" ? "de" : "en";
}

std::string normalizeArch(std::string_view value) {
  std::string v = trim(value);
  // Only "arm" is matched without regard to case; other names keep their spelling.
  return toLower(v) == "arm" ? "arm" : v;
}

Info FromValues(const BuildValues& b, std::string_view arch) {
  Info info;
  info.Platform = trim(b.platform);
  // The platform the program was compiled for: the server and the release check must not be told another.
  if (info.Platform.empty()) info.Platform = std::string(compiledPlatform());
  info.Arch = trim(b.arch);
  // Only the fallback goes through normalizeArch; a value given by the build is just trimmed.
  if (info.Arch.empty()) info.Arch = normalizeArch(arch);
  info.Version = clean(b.version, "dev");
  info.Variant = clean(b.variant, "unknown");
  info.BuildCommit = clean(b.commit, "unknown");
  info.BuildDate = clean(b.date, "unknown");
  info.Language = normalizeLanguage(b.language);
  return info;
}

Info Current() {
  // Computed once, on the first call; each caller gets its own copy.
  static const Info info =
      FromValues(BuildValues{QM_BUILD_VERSION, QM_BUILD_PLATFORM, QM_BUILD_ARCH, QM_BUILD_VARIANT,
                             QM_BUILD_LANGUAGE, QM_BUILD_COMMIT, QM_BUILD_DATE},
                 compiledArch());
  return info;
}

std::string Info::VersionText() const {
  // Language is normalised again because the fields of Info are public and may be set without
  // FromValues. StartLogLines writes it as stored.
  return fmt::format("quillmoss {}\ncommit {}\nbuilt {}\n{}/{}\n{}\nlanguage {}", Version, BuildCommit,
                     BuildDate, Platform, Arch, Variant, normalizeLanguage(Language));
}

std::vector<std::string> Info::StartLogLines() const {
  return {"quillmoss client starting", "version=" + Version,   "commit=" + BuildCommit,
          "build_date=" + BuildDate,   "platform=" + Platform, "arch=" + Arch,
          "variant=" + Variant,        "language=" + Language};
}

}  // namespace qm::buildinfo
