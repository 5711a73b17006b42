/*
 * Decodes the German and English texts linked into the program and answers lookups on them.
 * loaded() parses both under a once flag into a function-local static, and CatalogFor checks the
 * failure stored there before it returns a reference. After that the catalogs are only read, so
 * threads share them without a lock.
 */
#include "localization/catalog.h"

#include <cstddef>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"

extern const unsigned char qm_locale_en[];
extern const std::size_t qm_locale_en_size;
extern const unsigned char qm_locale_de[];
extern const std::size_t qm_locale_de_size;

namespace qm::localization {
namespace {

struct Loaded {
  Catalog de, en;
  std::optional<Error> err;
};

std::string_view embedded(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

const Loaded& loaded() {
  static Loaded l;
  static std::once_flag once;
  std::call_once(once, [] {
    auto de = ParseCatalog("de", embedded(qm_locale_de, qm_locale_de_size));
    if (!de) {
      l.err = de.error();
      return;
    }
    auto en = ParseCatalog("en", embedded(qm_locale_en, qm_locale_en_size));
    if (!en) {
      l.err = en.error();
      return;
    }
    // Moved only once both have parsed, so a failure leaves two empty catalogs and a set err, not
    // one usable language.
    l.de = std::move(*de);
    l.en = std::move(*en);
  });
  return l;
}

}  // namespace

const std::string* Catalog::find(std::string_view key) const {
  // The map is keyed by std::string without a transparent hash, so the view is copied for the
  // lookup.
  auto it = byKey.find(std::string(key));
  return it == byKey.end() ? nullptr : &it->second;
}

Result<Catalog> ParseCatalog(std::string_view language, std::string_view json) {
  // fmt fills only the braces, so %w reaches Error::wrap untouched as the place for the cause.
  auto wrapErr = [&](const Error& cause) {
    return Error::wrap(cause, fmt::format("parse {} catalog: %w", language));
  };
  auto doc = parseJson(json);
  if (!doc) return fail(wrapErr(doc.error()));
  if (!doc->is_object()) return fail(wrapErr(Error("catalog is not a JSON object")));
  Catalog c;
  c.entries.reserve(doc->size());
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) {
      return fail(wrapErr(errorf("value of {} is not a text", key)));
    }
    c.entries.emplace_back(key, value.get<std::string>());
    c.byKey[key] = c.entries.back().second;
  }
  return c;
}

const Catalog& CatalogFor(std::string_view language) {
  const Loaded& l = loaded();
  if (l.err) log::fatal(l.err->text());
  return language == "de" ? l.de : l.en;
}

}  // namespace qm::localization
