/*
 * Feeds tables of request bodies to parse_start_params and compares each outcome with the decoded
 * parameters or with the complete error text. Two helpers walk the tables, one for bodies that
 * must decode and one for bodies that must fail. Because the error text ends in a line and column,
 * the tests fix where parsing stops as well as why, and a change in the order of the parser's
 * checks shows up as a changed position. Raw string literals carry JSON escapes as written, while
 * ordinary literals supply real control characters and broken UTF-8.
 */
#include <string>

#include <gtest/gtest.h>

#include "api/decode/start_params_decoder.h"

namespace hub {
namespace {

using namespace std::string_literals;

// Kept an aggregate, as Refused is, so that tables can be written as nested braces and taken apart
// by structured bindings.
struct Accepted {
  std::string body;
  StartParams expected;
};

struct Refused {
  std::string body;
  std::string message;  // with its position
};

const std::string CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";

// Cuts long bodies because the nesting cases run to two million bytes and would flood a failure
// report. Shorter ones go through PrintToString, which escapes control characters so that they can
// be seen.
std::string printable(const std::string& body) {
  return body.size() > 200 ? body.substr(0, 200) + "..." : testing::PrintToString(body);
}

void expect_accepted(const std::vector<Accepted>& cases) {
  for (const auto& [body, expected] : cases) {
    const auto params = parse_start_params(body);
    // A failed assertion leaves this helper, since a result without a value must not be
    // dereferenced below. The rest of the table is then skipped, but the calling test goes on to
    // its next statement.
    ASSERT_TRUE(params) << printable(body) << " -> " << params.error();
    EXPECT_EQ(*params, expected) << printable(body);
  }
}

void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& [body, message] : cases) {
    const auto params = parse_start_params(body);
    // Stops here when a body was accepted, because there is no error to read in that case.
    ASSERT_FALSE(params) << printable(body) << " was accepted";
    EXPECT_EQ(params.error(), message) << printable(body);
  }
}

// The object form takes its members in either order and passes over unknown ones of any JSON type;
// the array form is positional, path first and arg second. Empty strings count as present.
TEST(StartParamsJson, AcceptsBothFormsWithWhiteSpaceAndExtraMembers) {
  expect_accepted({
      {R"({"path":"C:\\core.exe","arg":"--x"})", {"C:\\core.exe", "--x"}},
      {" \t\r\n{ \"arg\" : \"b\" ,\n\"path\" : \"a\" } \r\n", {"a", "b"}},
      {R"({"path":"a","x":[1,{"y":[true,false,null,-0.5e+3,"s\"\\"]},[]],"arg":"b","z":{}})", {"a", "b"}},
      {R"({"path":"","arg":""})", {"", ""}},
      // Names are compared after unescaping, with letter case mattering.
      {R"({"Path":"no","pa\u0074h":"a","ARG":"no","arg":"b"})", {"a", "b"}},
      // Skipped numbers are never converted, so they cannot be out of range.
      {R"({"path":"a","arg":"b","big":1e400,"tiny":-1e-400})", {"a", "b"}},
      {R"(["a","b"])", {"a", "b"}},
      {" [ \"a\" ,\t\"b\" ] ", {"a", "b"}},
  });
}

TEST(StartParamsJson, UnescapesStrings) {
  expect_accepted({
      {R"({"path":"\"\\\/\b\f\n\r\t","arg":"x"})", {"\"\\/\b\f\n\r\t", "x"}},
      {R"({"path":"\u00e9\u20AC","arg":"\ud83d\ude00"})", {"\xC3\xA9\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {R"({"path":"p","arg":"a\u0000b"})", {"p", "a\0b"s}},
      {"{\"path\":\"\xC3\xA9\",\"arg\":\"\xF0\x9F\x98\x80 \\\" q\"}", {"\xC3\xA9", "\xF0\x9F\x98\x80 \" q"}},
      {"[\"a b\",\"\\u0041\"]", {"a b", "A"}},
  });
}

// The three positions that clients see in the documented examples.
TEST(StartParamsJson, PlacesDocumentedErrors) {
  // Columns start at 1 and tell how far reading got, so an empty body gives column 0. In the last
  // case the object ends at column 22, the space is 23 and the stray x is 24.
  expect_refused({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{}", "missing field `path` at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
  });
}

// A scalar of the wrong type is placed at its last character, but a list or map at the column
// before its opening bracket: in {"path":[1]} the bracket is column 9 and the error says 8. A
// missing field is reported at the closing brace, a duplicate as soon as its second key is read.
// In the array form, whatever follows the second element other than a closing bracket counts as
// trailing characters, except a comma directly before the bracket, which is a trailing comma.
TEST(StartParamsJson, RefusesWrongShapes) {
  expect_refused({
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {R"({ "arg":"b" })", "missing field `path` at line 1 column 13"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path")", "duplicate field `path` at line 1 column 18"},  // before the rest is read
      {R"({"arg":"a","path":"b","arg" :"c"})", "duplicate field `arg` at line 1 column 28"},
      {R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":"a","arg":false})", "invalid type: boolean `false`, expected a string at line 1 column 23"},
      {R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path": {}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"path":x})", "expected value at line 1 column 9"},
      {R"({"path":})", "expected value at line 1 column 9"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"(["a",true])", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b" "c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",)", "trailing characters at line 1 column 9"},
      {R"("abc")", R"(invalid type: string "abc", expected struct StartParams at line 1 column 5)"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 5"},
      {R"(["a","b"]])", "trailing characters at line 1 column 10"},
      {"{}{}", "missing field `path` at line 1 column 2"},
  });
}

// A number is described as an integer while it fits 64 bits, unsigned if positive and signed if
// negative. 18446744073709551615 is the last such value, and one more turns it into floating
// point. Minus zero is floating point too, which keeps its sign. Values too small become 0.0,
// whereas values too large are refused as out of range.
TEST(StartParamsJson, DescribesFoundNumbersAndStrings) {
  const std::string expected_struct = ", expected struct StartParams at line 1 column ";
  // Adds the text that the cases below share, so a row gives just the description and the column
  // where the value ends. Columns count bytes, not characters: the two-byte é in the string case
  // takes two of its 34.
  auto at = [&](const std::string& description, std::size_t column) {
    return "invalid type: " + description + expected_struct + std::to_string(column);
  };
  expect_refused({
      {"0", at("integer `0`", 1)},
      {"-12", at("integer `-12`", 3)},
      {"18446744073709551615", at("integer `18446744073709551615`", 20)},
      {"18446744073709551616", at("floating point `18446744073709551616.0`", 20)},
      {"-9223372036854775808", at("integer `-9223372036854775808`", 20)},
      {"-9223372036854775809", at("floating point `-9223372036854775808.0`", 20)},
      {"-0", at("floating point `-0.0`", 2)},
      {"1.5", at("floating point `1.5`", 3)},
      {"1e3", at("floating point `1000.0`", 3)},
      {"0.1", at("floating point `0.1`", 3)},
      {"12.5E-1", at("floating point `1.25`", 7)},
      {"1e-400", at("floating point `0.0`", 6)},
      {"0.00000000000000000001e-310", at("floating point `0.0`", 27)},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1000e99999999999999999999", "number out of range at line 1 column 25"},
      {"\"a\\\"\\\\\\n\\r\\t\\u0001\\u007f\\u0085\xC3\xA9'\"",
       at(R"(string "a\"\\\n\r\t\u{1}\u{7f}\u{85})" "\xC3\xA9'\"", 34)},
  });
}

// Input that ends early is an EOF error naming what was being read, while a wrong character is
// reported at its own column. So "nul" alone gives EOF at 3, but {"path":nul} gives "expected
// ident" at 12, where the brace stands in place of the last letter. After a comma the input is
// waiting for a further item, hence "a value" rather than "an object" or "a list".
TEST(StartParamsJson, RefusesMalformedTokens) {
  expect_refused({
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru x", "expected ident at line 1 column 4"},
      {R"({"path":nul})", "expected ident at line 1 column 12"},
      {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"({"path":"a",})", "trailing comma at line 1 column 13"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"path":"a","arg":"b")", "EOF while parsing an object at line 1 column 21"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
  });
}

TEST(StartParamsJson, RefusesBadStringContent) {
  expect_refused({
      {"{\"path\":\"a\x01\"}", CONTROL_CHARACTER + " at line 1 column 11"},
      {"{\"path\":\"a\tb\"}", CONTROL_CHARACTER + " at line 1 column 11"},
      {R"({"path":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"path":"\u12G4"})", "invalid escape at line 1 column 15"},
      {R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"path":"\)", "EOF while parsing a string at line 1 column 10"},
      {R"({"path":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\ud800\ud800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
      {"{\"path\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"path\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 13"},  // encoded surrogate
      {"{\"path\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 12"},      // overlong
      {"{\"path\":\"a\xC3\"}", "invalid unicode code point at line 1 column 12"},         // truncated
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},          // above U+10FFFF
      // Keys and skipped members are checked the same way.
      {"{\"\xC3(\":1}", "invalid unicode code point at line 1 column 5"},
      {"{\"x\":\"\xC3(\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"x\":[\"\x1f\"]}", CONTROL_CHARACTER + " at line 1 column 8"},
  });
}

TEST(StartParamsJson, CountsLinesAndColumnsFromEachLineFeed) {
  expect_refused({
      {"{\n  \"path\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
      {"[\"a\"\n", "EOF while parsing a list at line 2 column 0"},
      {"{\"path\":\"a\nb\"}", CONTROL_CHARACTER + " at line 2 column 0"},
      {"\r\n\r\n{}\n", "missing field `path` at line 3 column 2"},
      {"{\"path\":\"a\",\"arg\":\"b\"}\n\n  x", "trailing characters at line 3 column 3"},
  });
}

// Members that are passed over must still be well-formed JSON, even when path and arg have both
// been read already, as in the first case.
TEST(StartParamsJson, ValidatesSkippedMembersAtAnyDepth) {
  expect_refused({
      {R"({"path":"a","arg":"b","x":[1,]})", "trailing comma at line 1 column 30"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":[01]})", "invalid number at line 1 column 8"},
      {R"({"x":[tru]})", "expected ident at line 1 column 10"},
      {R"({"x":[,1]})", "expected value at line 1 column 7"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
  });

  // Far deeper than any call stack could follow.
  constexpr std::size_t DEPTH = 1'000'000;
  // Left open after the colon of x, so each case supplies the value and, where it should succeed,
  // the rest of the object.
  const std::string head = R"({"path":"a","x":)";
  expect_accepted({
      {head + std::string(DEPTH, '[') + std::string(DEPTH, ']') + R"(,"arg":"b"})", {"a", "b"}},
      {[&] {
         // Alternates lists and objects, so that the two kinds of level are mixed. Each round
         // opens two levels: 100,000 rounds make 200,000 levels around a single null.
         std::string body = head;
         for (std::size_t i = 0; i < DEPTH / 10; ++i) body += R"([{"k":)";
         body += "null";
         for (std::size_t i = 0; i < DEPTH / 10; ++i) body += "}]";
         return body + R"(,"arg":"b"})";
       }(),
       {"a", "b"}},
  });
  // Running out of input at full depth must be an ordinary error as well. The head is 16 bytes
  // long, so the expected column is 1000016.
  expect_refused({
      {head + std::string(DEPTH, '['),
       "EOF while parsing a list at line 1 column " + std::to_string(head.size() + DEPTH)},
  });
}

}  // namespace
}  // namespace hub
