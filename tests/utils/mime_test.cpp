/*
 * Checks that a content type is found from the first bytes of the data, or from a file extension
 * regardless of case. Data without a known signature is plain text or, with binary bytes in it,
 * application/octet-stream.
 */
#include "utils/mime.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(Mime, SniffsByContent) {
  struct Case {
    // The sv suffix keeps NUL bytes inside the data; a view made from a plain literal would end at
    // the first one.
    std::string_view data;
    const char* want;
  } cases[] = {
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A...."sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"sv,
       "video/mp4"},
      {"PK\x03\x04"sv, "application/zip"},
      {"plain words", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::DetectContentType(c.data), c.want) << c.want;
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(utils::MimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(utils::MimeTypeByExtension(".mp4"), "video/mp4");
  // Unlike sniffing, the lookup has no fallback type.
  EXPECT_EQ(utils::MimeTypeByExtension(".unknownext"), "");
}
