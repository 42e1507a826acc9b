#include <gtest/gtest.h>

#include "api/decode/media_type.h"

namespace hub {
namespace {

TEST(MediaType, AcceptsApplicationJsonInAnyCaseWithSuffixAndParameters) {
  for (const std::string_view value : {
           "application/json",
           "Application/JSON",
           "application/json; charset=utf-8",
           "application/json;charset=UTF-8",
           "application/json+x",
           "application/json+",
           "application/json ; charset=\"utf-8\" ; q=1",
           "application/json;\tcharset=\"a\\\"; b\"",  // escaped quote inside
           "application/json;",                       // empty parameters are allowed
           "application/json; ;charset=utf-8",
           " application/json ",                      // surrounding white space is not part of the value
       }) {
    EXPECT_TRUE(is_json_content_type(value)) << value;
  }
}

TEST(MediaType, RefusesOtherTypesWildcardsAndMalformedValues) {
  for (const std::string_view value : {
           "text/plain",
           "text/json",
           "application/vnd.api+json",
           "application/+json",
           "application/jsonx",
           "application/*",
           "*/*",
           "",
           "application",
           "application/",
           "/json",
           "application /json",
           "application/json charset=utf-8",   // parameter without ";"
           "application/json; charset",        // name without value
           "application/json; charset=",
           "application/json; =utf-8",
           "application/json; charset=\"utf-8",  // unterminated quoted string
           "application/json; charset=utf 8",
           "application/json, text/plain",
           "application/json\x7f",
           "application/json; charset=\xC3\xA9",  // non-ASCII, even where a quoted string may hold it
           "application/json\r\n",
       }) {
    EXPECT_FALSE(is_json_content_type(value)) << testing::PrintToString(std::string(value));
  }
}

}  // namespace
}  // namespace hub
