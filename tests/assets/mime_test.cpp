/*
 * Pins how a content type is chosen from the first bytes of a body and the path it was asked for
 * under. A known signature decides first, then the extension, and HTML is the answer when neither
 * is known. A path ending in .svg skips the signature step. Both tests run tables of cases through
 * the same function.
 */
#include <gtest/gtest.h>

#include "assets/serving.h"
#include "test_util.h"

namespace {

using assets_test::bytes;

struct Case {
  std::string_view body;
  std::string_view path;
  std::string_view type;
};

TEST(MimeType, SignaturesWinOverTheExtensionExceptForSvg) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of literals that hold zero bytes; a plain literal would end at
  // the first one, leaving the first .ttf body empty. Some literals are split because a hex escape
  // takes in every hex digit after it: \x20 followed by ftyp would swallow the f, and \x7F
  // followed by ELF the E.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0rest"sv, "a.bin", "image/jpeg"},
      {"\x89PNG\r\n\x1A\nrest"sv, "a", "image/png"},
      {"GIF89a..."sv, "a.txt", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "x.webp", "image/webp"},
      {"wOF2\0\1\0\0"sv, "f.woff2", "application/font-woff"},
      {"wOFF\0\1\0\0"sv, "f", "application/font-woff"},
      {"\0\1\0\0\0\x10"sv, "f.ttf", "application/font-sfnt"},
      {"OTTO\0\x10"sv, "f.otf", "application/font-sfnt"},
      {"\0\0\0\x20"
       "ftypisom\0\0\2\0"sv,
       "v.mp4", "video/mp4"},
      {"\0\0\0\x20"
       "ftypisom\0\0\2\0"sv,
       "v", "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"sv, "v.webm", "video/webm"},
      {"ID3\x04\0"sv, "s.mp3", "audio/mpeg"},
      {"OggS\0\2"sv, "s.ogg", "audio/ogg"},
      {"RIFF\x10\0\0\0WAVEfmt "sv, "s.wav", "audio/x-wav"},
      {"PK\x03\x04\x14\0"sv, "a.zip", "application/zip"},
      {"\x1F\x8B\x08\0"sv, "a.gz", "application/gzip"},
      {"%PDF-1.7\n"sv, "d.pdf", "application/pdf"},
      {"\x7F"
       "ELF\x02\x01"sv,
       "prog", "application/x-executable"},
      {"MZ\x90\0"sv, "prog.exe", "application/vnd.microsoft.portable-executable"},
      {"\0asm\1\0\0\0"sv, "m.wasm", "application/wasm"},
      // HTML by an opening tag at the start, in any case; XML by its declaration.
      {"<!DOCTYPE HTML><p>x"sv, "a.js", "text/html"},
      {"<!doctype html>\n<html>"sv, "a.css", "text/html"},
      {"\n  <HTML lang=es>"sv, "a.json", "text/html"},
      {"<?xml version=\"1.0\"?><a/>"sv, "a.txt", "application/xml"},
      // ".svg" is never sniffed.
      {"<?xml version=\"1.0\"?><svg/>"sv, "a.svg", "image/svg+xml"},
      {"<html><body>"sv, "a.svg", "image/svg+xml"},
      {"\x89PNG\r\n\x1A\n"sv, "brand/mark.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assets::mime_type_for(bytes(c.body), c.path), c.type)
        << c.path << " / " << c.body.substr(0, 8);
  }
}

TEST(MimeType, ExtensionTableWithoutASignature) {
  // These bodies match no signature, so the path decides. For a.tar.gz only gz is looked at, and
  // for "a." the last part is empty; both end as HTML. The body <htmlx> shows that a tag name has
  // to end after html to count, and an empty body still gets its type from the extension.
  const Case cases[] = {
      {"body{}", "a.css", "text/css"},
      {"x", "a.less", "text/css"},
      {"x", "a.sass", "text/css"},
      {"x", "a.styl", "text/css"},
      {"a,b", "a.csv", "text/csv"},
      {"<p>fragment", "a.html", "text/html"},
      {"x", "a.ico", "image/vnd.microsoft.icon"},
      {"export {}", "dir/a.js", "text/javascript"},
      {"export {}", "a.mjs", "text/javascript"},
      {"{}", "a.json", "application/json"},
      {"{}", "a.jsonld", "application/ld+json"},
      {"no box", "a.mp4", "video/mp4"},
      {"x", "a.rtf", "application/rtf"},
      {"x", "a.txt", "text/plain"},
      {"x", "a.bin", "application/octet-stream"},
      {"x", "fonts/geist.LICENSE.txt", "text/plain"},
      // Exact comparison of the last "."-separated part; anything else is HTML.
      {"x", "a.JS", "text/html"},
      {"x", "a.tar.gz", "text/html"},
      {"x", "noextension", "text/html"},
      {"x", "a.", "text/html"},
      {"<htmlx>", "a.txt", "text/plain"},
      {"", "a.css", "text/css"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assets::mime_type_for(bytes(c.body), c.path), c.type) << c.path;
  }
}

} // namespace
