#include "utils/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "utils/text.h"

namespace utils {

std::string MimeTypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".avi", "video/x-msvideo"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  auto it = kTypes.find(Lower(ext));
  return it == kTypes.end() ? "" : it->second;
}

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: case-insensitive tag name followed by a space or '>'.
bool HtmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char s = static_cast<unsigned char>(sig[k]);
    unsigned char d = static_cast<unsigned char>(data[i + k]);
    if (s >= 'A' && s <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (s != d) return false;
  }
  return IsTT(static_cast<unsigned char>(data[i + sig.size()]));
}

struct Masked {
  std::string_view mask, pat;
  bool skip_ws;
  const char* type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skip_ws)
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  if (data.size() - i < m.pat.size()) return false;
  for (size_t k = 0; k < m.pat.size(); ++k)
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k])) !=
        static_cast<unsigned char>(m.pat[k]))
      return false;
  return true;
}

bool Exact(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

}  // namespace

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  static const char* kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* s : kHtml)
    if (HtmlSig(data, s)) return "text/html; charset=utf-8";
  {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  if (Exact(data, "%PDF-")) return "application/pdf";
  if (Exact(data, "%!PS-Adobe-")) return "application/postscript";
  if (Exact(data, "\xFE\xFF"sv) || Exact(data, "\xFF\xFE"sv))
    return "text/plain; charset=utf-16" + std::string(data[0] == '\xFE' ? "be" : "le");
  if (Exact(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  if (Exact(data, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (Exact(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Exact(data, "BM")) return "image/bmp";
  if (Exact(data, "GIF87a") || Exact(data, "GIF89a")) return "image/gif";
  static const Masked kMasked[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
  };
  for (const auto& m : kMasked)
    if (MatchMasked(data, m)) return m.type;
  if (Exact(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (Exact(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (Exact(data, "ID3")) return "audio/mpeg";
  if (Exact(data, "OggS\x00"sv)) return "application/ogg";
  if (Exact(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Exact(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (Exact(data, "Rar!\x1A\x07\x00"sv) || Exact(data, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (Exact(data, "PK\x03\x04"sv)) return "application/zip";
  if (Exact(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (Exact(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  if (Exact(data, "wOFF")) return "font/woff";
  if (Exact(data, "wOF2")) return "font/woff2";
  // MP4: a box "ftyp" whose size is a multiple of 4, with an "mp4" brand.
  if (data.size() >= 12) {
    uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      for (size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace utils
