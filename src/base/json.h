// JSON helpers: records are written in declared key order with explicit omit-when-empty keys; reading ignores
// unknown keys, leaves missing keys at zero values and reports a type mismatch as an error value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects parseJson accepts. No record of ours comes near it; a limit keeps
// a hostile answer from building a tree whose copy or output recurses until the stack runs out.
inline constexpr int kMaxJsonDepth = 64;

// Parses text; a syntax error, or nesting deeper than kMaxJsonDepth, becomes an error value. Every JSON read
// from outside the process (answers, files) goes through here.
Result<Json> parseJson(std::string_view text);
// Compact text ("{"a":1}") and the configuration files' form: two-space indent, final line break.
std::string dumpCompact(const Json& j);
std::string dumpIndented(const Json& j);

// Writers for keys marked "omitted when empty".
void putOmitEmpty(Json& j, const char* key, const std::string& v);
void putOmitEmpty(Json& j, const char* key, std::int64_t v);
void putOmitEmpty(Json& j, const char* key, bool v);
void putOmitEmpty(Json& j, const char* key, const std::vector<std::string>& v);
template <typename T>
void putOmitEmpty(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// A table as a JSON object with keys in ascending byte order.
Json sortedObject(const std::map<std::string, Json>& table);

// Reads fields of one JSON object. The first type mismatch is kept and reported by status().
// A missing key or a JSON null leaves the output untouched (the zero value the caller set).
class JsonReader {
 public:
  JsonReader(const Json& j, std::string_view recordName = "");
  bool isObject() const { return j_.is_object(); }
  void str(const char* key, std::string& out);
  void i64(const char* key, std::int64_t& out);
  void i32(const char* key, int& out);
  void f64(const char* key, double& out);
  void boolean(const char* key, bool& out);
  void optI64(const char* key, std::optional<std::int64_t>& out);
  void strList(const char* key, std::vector<std::string>& out);
  // The raw value under key, or nullptr when missing or null.
  const Json* raw(const char* key) const;
  // An object under key, or nullptr when missing/null; a non-object records a mismatch.
  const Json* object(const char* key);
  const Json* array(const char* key);
  void mismatch(const char* key, std::string_view want);
  Status status() const;

 private:
  const Json& j_;
  std::string record_;
  std::optional<Error> err_;
};

}  // namespace qm
