#include "base/json.h"

#include <cstdint>

#include <fmt/format.h>

namespace qm {
namespace {

// The nesting depth of the brackets outside strings, measured before anything is built. For valid JSON this
// is the depth of the tree; for invalid JSON the parser fails anyway. Returns the byte offset of the first
// bracket past the limit, or npos.
std::size_t tooDeepAt(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  if (auto at = tooDeepAt(text); at != std::string_view::npos)
    return fail(fmt::format("invalid JSON: nested deeper than {} levels at byte {}", kMaxJsonDepth, at + 1));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it read last, which may be a secret (a client token in a cut-off answer):
    // keep the position and the reason, never the quoted text.
    std::string_view what = e.what();
    if (auto quoted = what.find("; last read:"); quoted != std::string_view::npos)
      what = what.substr(0, quoted);
    return fail(fmt::format("invalid JSON: {}", what));
  }
}

std::string dumpCompact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void putOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

Json sortedObject(const std::map<std::string, Json>& table) {
  Json out = Json::object();
  for (const auto& [k, v] : table) out[k] = v;  // std::map iterates in ascending byte order
  return out;
}

JsonReader::JsonReader(const Json& j, std::string_view recordName) : j_(j), record_(recordName) {
  if (!j_.is_object() && !j_.is_null()) mismatch("", "object");
}

const Json* JsonReader::raw(const char* key) const {
  if (!j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonReader::mismatch(const char* key, std::string_view want) {
  if (err_) return;
  std::string where = record_.empty() ? std::string(key) : (*key ? record_ + "." + key : record_);
  err_ =
      Error(fmt::format("json: cannot unmarshal into {} of type {}", where.empty() ? "value" : where, want));
}

void JsonReader::str(const char* key, std::string& out) {
  if (const Json* v = raw(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      mismatch(key, "string");
  }
}

void JsonReader::i64(const char* key, std::int64_t& out) {
  if (const Json* v = raw(key)) {
    // A number beyond the int64 range is a mismatch, not a wrapped or undefined conversion.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return mismatch(key, "int64");
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      // [-2^63, 2^63) holds every double that converts to int64 without overflow.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) ||
          d != static_cast<double>(static_cast<std::int64_t>(d)))
        return mismatch(key, "int64");
      out = static_cast<std::int64_t>(d);
    } else {
      mismatch(key, "int64");
    }
  }
}

void JsonReader::i32(const char* key, int& out) {
  std::int64_t v = out;
  i64(key, v);
  out = static_cast<int>(v);
}

void JsonReader::f64(const char* key, double& out) {
  if (const Json* v = raw(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      mismatch(key, "float64");
  }
}

void JsonReader::boolean(const char* key, bool& out) {
  if (const Json* v = raw(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      mismatch(key, "bool");
  }
}

void JsonReader::optI64(const char* key, std::optional<std::int64_t>& out) {
  if (raw(key)) {
    std::int64_t v = 0;
    i64(key, v);
    out = v;
  }
}

void JsonReader::strList(const char* key, std::vector<std::string>& out) {
  if (const Json* v = raw(key)) {
    if (!v->is_array()) return mismatch(key, "[]string");
    out.clear();
    for (const auto& item : *v) {
      if (item.is_null()) {
        out.emplace_back();
      } else if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        return mismatch(key, "[]string");
      }
    }
  }
}

const Json* JsonReader::object(const char* key) {
  const Json* v = raw(key);
  if (v && !v->is_object()) {
    mismatch(key, "object");
    return nullptr;
  }
  return v;
}

const Json* JsonReader::array(const char* key) {
  const Json* v = raw(key);
  if (v && !v->is_array()) {
    mismatch(key, "array");
    return nullptr;
  }
  return v;
}

Status JsonReader::status() const {
  if (err_) return fail(*err_);
  return ok();
}

}  // namespace qm
