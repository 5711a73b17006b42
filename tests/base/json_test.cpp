/*
 * Checks the JSON helpers from both sides: text built from values, and values read back from text.
 * Writing is compared as exact strings, so key order and spacing are part of the contract. Reading
 * goes in two steps, parsing into a tree and then pulling typed fields out through a reader that
 * keeps its first problem for a final status check. The later tests feed malformed and very deep
 * input and look at the error text as well as the failure.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Json, WritesDeclaredOrderAndOmitsEmptyValues) {
  Json j = Json::object();
  j["zeta"] = 1;
  // Empty text, zero, false and an empty list are all left out, while the empty object below stays
  // because it is assigned directly.
  putOmitEmpty(j, "empty_text", std::string());
  putOmitEmpty(j, "alpha", std::string("x"));
  putOmitEmpty(j, "zero", std::int64_t{0});
  putOmitEmpty(j, "flag", false);
  putOmitEmpty(j, "list", std::vector<std::string>{});
  j["record"] = Json::object();
  EXPECT_EQ(dumpCompact(j), R"({"zeta":1,"alpha":"x","record":{}})");
  // Sorting goes by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(dumpCompact(sortedObject({{"b", 1}, {"B", 2}, {"a", 3}})), R"({"B":2,"a":3,"b":1})");
  EXPECT_EQ(dumpIndented(Json{{"a", 1}}), "{\n  \"a\": 1\n}\n");
}

TEST(Json, ReaderIgnoresUnknownKeysAndReportsMismatches) {
  auto j = parseJson(R"({"name":"n","count":3,"extra":{"x":1},"flag":null,"list":["a","b"]})");
  ASSERT_TRUE(j);
  std::string name;
  std::int64_t count = 0;
  bool flag = true;
  std::vector<std::string> list;
  std::optional<std::int64_t> missing;
  JsonReader r(*j, "record");
  r.str("name", name);
  r.i64("count", count);
  r.boolean("flag", flag);
  r.strList("list", list);
  r.optI64("missing", missing);
  // One status check covers the five reads above; an absent key or a null is no error.
  ASSERT_TRUE(r.status());
  EXPECT_EQ(name, "n");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag) << "null leaves the value alone";
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(missing);

  JsonReader bad(*j, "record");
  // The field "name" holds the text "n", so reading it as a number fails, and the error joins the
  // reader's own label and the key to "record.name".
  bad.i64("name", count);
  ASSERT_FALSE(bad.status());
  EXPECT_NE(bad.status().error().text().find("record.name"), std::string::npos);
  EXPECT_FALSE(parseJson("{broken"));
}

// A parse error keeps its position and reason but never quotes the text, which may hold a secret.
TEST(Json, ParseErrorsNeverQuoteTheInput) {
  // Three ways to break inside the value: a string that never ends, a raw line break within a
  // string, and a bare word without quotes.
  for (std::string_view text : {R"({"token":"s3cr3t)", "{\"token\":\"s3cr3t\n\"}", R"({"token":s3cr3t})"}) {
    auto j = parseJson(text);
    ASSERT_FALSE(j) << text;
    const std::string msg = j.error().text();
    EXPECT_NE(msg.find("invalid JSON"), std::string::npos) << msg;
    EXPECT_NE(msg.find("parse error at line"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << msg;
  }
}

// Nesting is limited before a tree is built: a hostile answer of 100,000 nested arrays is a decode error, not
// a stack overflow, while brackets inside strings and the deepest allowed tree read as usual.
TEST(Json, NestingDeeperThanTheLimitIsADecodeError) {
  auto nested = [](int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto deepest = parseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(dumpCompact(*deepest), nested(kMaxJsonDepth));
  Json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
  EXPECT_TRUE(parseJson(R"({"a":")" + std::string(100, '[') + R"(\"{{"})"))
      << "brackets inside a string, after an escaped quote, do not count";

  // One level too many, a deep array below two objects, and objects opened after a string of
  // escaped backslashes. In the last one the quote after the backslashes does close the string, so
  // the braces behind it must count.
  const std::string tooDeep[] = {
      nested(kMaxJsonDepth + 1),
      R"({"job":{"package":)" + nested(100000) + "}}",
      R"({"k":"\\\\",)" + std::string(100000, '{') + R"("x":)",
  };
  for (const auto& text : tooDeep) {
    auto j = parseJson(text);
    ASSERT_FALSE(j) << text.substr(0, 40);
    EXPECT_NE(j.error().text().find("invalid JSON: nested deeper than 64 levels"), std::string::npos)
        << j.error().text();
  }
}

}  // namespace
}  // namespace qm
