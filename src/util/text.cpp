#include "util/text.hpp"

#include <openssl/evp.h>

#include <cstdint>

namespace tivel {

namespace {

bool IsSpaceCodePoint(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; len gets its byte length. Invalid
// sequences decode as U+FFFD of length 1, which is never white space.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // `n` is the number of continuation bytes, -1 for a stray one. C2 A0 has n = 1: the mask 0x1F
  // leaves 2, and adding 0x20 gives U+00A0.
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = static_cast<std::size_t>(n) + 1;
  return c;
}

// Start of the code point that ends at byte end-1.
std::size_t LastStart(std::string_view s, std::size_t end) {
  // `end` must be above 0, or the index wraps around.
  std::size_t i = end - 1;
  int back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

std::string_view CutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = maxBytes;
  // Back over continuation bytes to the lead byte of the sequence the cut
  // falls in; the sequence stays when it ends exactly at the cut.
  std::size_t lead = end;
  while (lead > 0 && lead + 3 > end && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(s[lead - 1]);
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > 1 && lead - 1 + len > end) end = lead - 1;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!IsSpaceCodePoint(DecodeAt(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    const std::size_t i = LastStart(s, end);
    std::size_t len = 0;
    const char32_t c = DecodeAt(s, i, len);
    // The code point must end exactly at `end`. In a blank followed by a stray 0xA0 byte, the step
    // back lands on the blank, whose length 1 falls short, and trimming stops.
    if (i + len != end || !IsSpaceCodePoint(c)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ContainsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so c >> 4 stays within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tivel
