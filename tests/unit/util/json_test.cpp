/*
 * Pins down the JSON writer, the strict and lenient parsers, the field binder and the RFC 3339
 * time check through GoogleTest. Most tests run a table of inputs through one function and stream
 * the failing input or value into the message. Writer tests compare whole output strings, so key
 * order, spacing and number form all count. Reader tests go in two stages: text is parsed into a
 * value, then the binder copies its members through pointers into a plain struct. Parse and bind
 * results are tested for success before their error is read.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/time.hpp"

namespace tivel {
namespace {

TEST(JsonWriter, EscapesAndEncodesStrings) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Malformed UTF-8 gives one replacement character per rejected byte, not per sequence: the three
  // bytes ed a0 80 yield three. The literal "bad\xff" "byte" is split because a hex escape takes
  // in every hex digit that follows, so the b of "byte" would otherwise join it.
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\rret", R"("line\nfeed\ttab\rret")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"ñandú €", "\"ñandú €\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xc3", R"("\ufffd")"},                 // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(json::Value(c.input)), c.want) << c.input;
}

TEST(JsonWriter, WritesNumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switches between plain
  // digits and exponent form.
  const Case cases[] = {
      {30.5, "30.5"}, {3600, "3600"}, {0, "0"}, {0.1, "0.1"}, {-2.25, "-2.25"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {123456789.125, "123456789.125"}, {1.5e-10, "1.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatNumber(c.value), c.want) << c.value;
  json::Value v = json::Value::object();
  v["i"] = 42;
  // This is 2^64-1, which a double would round up to 18446744073709551616, so it passes only if
  // integers keep their own type.
  v["u"] = std::uint64_t{18446744073709551615ULL};
  v["f"] = 3600.0;
  EXPECT_EQ(json::Write(v), R"({"i":42,"u":18446744073709551615,"f":3600})");
}

TEST(JsonWriter, KeepsRecordOrderAndDistinguishesNullFromEmptyList) {
  json::Value v = json::Value::object();
  // The keys are added out of alphabetical order, so a writer that sorted them would fail.
  v["zeta"] = nullptr;             // a list never created
  v["alpha"] = json::Value::array();  // a created empty list
  v["mid"] = json::Value::object();
  EXPECT_EQ(json::Write(v), R"({"zeta":null,"alpha":[],"mid":{}})");
}

TEST(JsonWriter, IndentsByTwoSpaces) {
  json::Value v = json::Value::object();
  v["port"] = 2477;
  v["list"] = json::Value::array({1, 2});
  v["empty"] = json::Value::array();
  EXPECT_EQ(json::WriteIndented(v), "{\n  \"port\": 2477,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
}

// Fields() hands out pointers into this object, so it must outlive the bind call. Each pointer's
// type decides which JSON values the key accepts.
struct Target {
  int port = 0;
  std::int64_t big = 0;
  double ratio = 0;
  bool on = false;
  std::string name;
  std::vector<json::Field> Fields() {
    return {{"port", &port}, {"big", &big}, {"ratio", &ratio}, {"on", &on}, {"name", &name}};
  }
};

TEST(JsonReader, BindsCaseInsensitiveKeysAndRefusesUnknownOrWrongTypes) {
  struct Case {
    const char* text;
    bool refuseUnknown;
    bool ok;
    const char* errorContains;
  };
  // 4294967296 is 2^32, one past what 32 bits hold, and 1e3 is refused for an int although its
  // value is whole. A double does accept the integer 1.
  const Case cases[] = {
      {R"({"PORT":8080,"Name":"x","RATIO":1,"on":true,"big":9007199254740993})", true, true, ""},
      {R"({"port":8080,"foo":1})", true, false, "\"foo\""},
      {R"({"port":8080,"foo":1})", false, true, ""},
      {R"({"port":"8080"})", true, false, "port"},
      {R"({"port":8080.5})", true, false, "port"},
      {R"({"port":1e3})", true, false, "port"},
      {R"({"port":4294967296})", true, false, "port"},
      {R"({"on":1})", true, false, "on"},
      {R"({"name":5})", true, false, "name"},
      {R"([1,2])", true, false, "array"},
  };
  for (const auto& c : cases) {
    Target t;
    auto parsed = json::ParseStrict(c.text);
    // Parsing must succeed here, so that a refusal can come only from the binder and the
    // dereference below is valid.
    ASSERT_TRUE(parsed) << c.text;
    auto r = json::Bind(*parsed, t.Fields(), c.refuseUnknown);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message.find(c.errorContains), std::string::npos) << r.error().message;
    }
  }
  Target t;
  // The later null matches the same field as "PORT" and must leave 8080 in place. 9007199254740993
  // is 2^53+1, which would lose its last unit if it passed through a double.
  ASSERT_TRUE(json::Bind(*json::ParseStrict(R"({"PORT":8080,"Name":"x","big":9007199254740993,"port":null})"),
                         t.Fields(), true));
  EXPECT_EQ(t.port, 8080);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.big, 9007199254740993LL);
}

TEST(JsonReader, TimesAreRfc3339DateTimes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 1900 is divisible by 100 but not by 400, so it has no 29 February.
  static constexpr Case kCases[] = {
      {"2025-03-01T18:04:05Z", true},
      {"2025-03-01T19:04:05.25+01:00", true},
      {"0001-01-01T00:00:00Z", true},
      {"2024-02-29t23:59:60.123456789z", true},  // leap day, leap second, lower case
      {"1999-12-31T23:59:59-23:59", true},
      {"2025-02-29T00:00:00Z", false},  // not a leap year
      {"1900-02-29T00:00:00Z", false},
      {"2025-04-31T00:00:00Z", false},
      {"2025-13-01T00:00:00Z", false},
      {"2025-00-10T00:00:00Z", false},
      {"2025-01-01T24:00:00Z", false},
      {"2025-01-01T00:60:00Z", false},
      {"2025-01-01T00:00:61Z", false},
      {"2025-01-01T00:00:00", false},  // no zone
      {"2025-01-01 00:00:00Z", false},
      {"2025-01-01T00:00:00.Z", false},
      {"2025-01-01T00:00:00+0100", false},
      {"2025-01-01T00:00:00+24:00", false},
      {"2025-01-01T00:00:00Z ", false},
      {"2025-1-01T00:00:00Z", false},
      {"+2025-01-01T00:00:00Z", false},
      {"2025-01-01", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsRfc3339(c.text), c.ok) << c.text;
}

TEST(JsonReader, FirstValueIgnoresTrailingDataButStrictRefusesIt) {
  EXPECT_TRUE(json::ParseFirst(R"({"a":1} garbage)"));
  EXPECT_FALSE(json::ParseStrict(R"({"a":1} garbage)"));
  auto empty = json::ParseFirst("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "EOF");
  // Input that stops inside a value is an error even for the lenient parser.
  EXPECT_FALSE(json::ParseFirst("{\"a\":"));
}

}  // namespace
}  // namespace tivel
