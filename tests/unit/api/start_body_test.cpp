/*
 * Checks how a start request's body and content type become either StartParams or a rejection, and
 * how each rejection renders as a reply. The decoder is fed a BodyResult directly, so no
 * connection is needed.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/start_body.h"

namespace hub {
namespace {

// The tag selects the value side outright, so the text counts as a body that was read, even when
// it is empty.
BodyResult body_of(std::string text) { return BodyResult(boost::system::in_place_value, std::move(text)); }

TEST(StartBodyDecoding, MapsReadAndJsonErrorsToRejections) {
  const auto unreadable = decode_start_body(BodyResult(boost::system::in_place_error, "connection closed"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), (RouteRejection{RejectionKind::body_unreadable, "connection closed"}));
  EXPECT_EQ(render_rejection(unreadable.error()).body, "Request body read error: connection closed");

  const auto undecodable = decode_start_body(body_of(""));
  ASSERT_FALSE(undecodable);
  const std::string message = "EOF while parsing a value at line 1 column 0";
  EXPECT_EQ(undecodable.error(), (RouteRejection{RejectionKind::body_undecodable, message}));
  EXPECT_EQ(render_rejection(undecodable.error()),
            (Reply{400, TEXT_PLAIN_UTF8, "Request body deserialize error: " + message}));

  // The raw string keeps both backslashes, which JSON decodes to one. The keys come in the
  // opposite order to StartParams, so a decoder that went by position would fail here.
  const auto decoded = decode_start_body(body_of(R"({"arg":"","path":"C:\\core.exe"})"));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, (StartParams{"C:\\core.exe", ""}));
}

TEST(StartContentType, PassesWithoutContentTypeAndRefusesNonJson) {
  EXPECT_EQ(check_start_content_type(std::nullopt), std::nullopt);
  EXPECT_EQ(check_start_content_type("application/json"), std::nullopt);

  const auto refused = check_start_content_type("text/plain");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, RejectionKind::media_type_refused);
  EXPECT_EQ(render_rejection(*refused).body, "The request's content-type is not supported");
  // An empty value is not the same as an absent one: nullopt passes, "" is refused.
  EXPECT_TRUE(check_start_content_type("").has_value());
}

}  // namespace
}  // namespace hub
