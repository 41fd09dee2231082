/*
 * Sorts paths into media kinds by extension and gives them a natural, case-blind order. The kind
 * checks lower the extension once and scan a fixed table with it. LowerUnicode and FoldCase share
 * one UTF-8 walker and differ only in what they do to code points beyond ASCII. The ordering
 * lowers both texts, compares them in step with digit runs taken as numbers, and turns to the raw
 * bytes only on a tie. No state is kept between calls.
 */
#include "library/natural.hpp"

#include <array>
#include <utf8proc.h>

namespace tivel {

namespace {

constexpr std::array<std::string_view, 7> kVideoExtensions = {".mkv", ".m4v", ".avi", ".mp4",
                                                               ".mov", ".webm", ".ts"};

// Files with only sound, played as a still picture.
constexpr std::array<std::string_view, 7> kAudioExtensions = {".mp3", ".flac", ".m4a", ".ogg",
                                                               ".opus", ".wav", ".aac"};

// The lower-cased extension of the final path element, from its last "."
// on; empty when it has none or one longer than any known.
std::string extensionOf(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  // The length counts the dot, so 5 just admits ".webm", ".flac" and ".opus"; a longer entry in
  // either table would never match unless this bound grows too.
  if (ext.size() > 5) return {};
  std::string lower;
  for (char c : ext) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  return lower;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Applies `map` to every valid code point of `s`; invalid bytes are copied.
template <typename Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // ASCII fast path
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Stepping a single byte past a bad sequence keeps the loop moving and lets decoding pick up
    // again at the next valid character.
    if (n <= 0 || cp < 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    map(cp, out);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

void appendCodePoint(utf8proc_int32_t cp, std::string& out) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

bool isVideo(std::string_view path) {
  const std::string ext = extensionOf(path);
  for (auto known : kVideoExtensions) {
    if (ext == known) return true;
  }
  return false;
}

bool isAudio(std::string_view path) {
  const std::string ext = extensionOf(path);
  for (auto known : kAudioExtensions) {
    if (ext == known) return true;
  }
  return false;
}

bool isMedia(std::string_view path) { return isVideo(path) || isAudio(path); }

std::string LowerUnicode(std::string_view s) {
  return mapCodePoints(s, [](utf8proc_int32_t cp, std::string& out) { appendCodePoint(utf8proc_tolower(cp), out); });
}

std::string FoldCase(std::string_view s) {
  // ASCII is folded by the fast path above (folding and lower-casing agree
  // there); other code points go through the Unicode case-folding table.
  return mapCodePoints(s, [](utf8proc_int32_t cp, std::string& out) {
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
    // A result above 8 is the room the folding would need, so the buffer can't be used and the
    // code point stays unfolded. One code point may give several: "ß" becomes "ss".
    if (n <= 0 || n > 8) {
      appendCodePoint(cp, out);
      return;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) appendCodePoint(folded[k], out);
  });
}

int NaturalCompareLowered(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (i >= a.size()) return j < b.size() ? -1 : 0;
    if (j >= b.size()) return 1;
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      std::size_t je = j;
      while (je < b.size() && isDigit(b[je])) ++je;
      // Leading zeros don't count: "007" and "7" both leave one digit and tie here, while "000"
      // leaves none and so sorts below any nonzero number.
      std::size_t is = i;
      while (is < ie && a[is] == '0') ++is;
      std::size_t js = j;
      while (js < je && b[js] == '0') ++js;
      const std::size_t na = ie - is;
      const std::size_t nb = je - js;
      // Without leading zeros the longer run is the larger number: "10" beats "9" by 2 digits to
      // 1. At equal length, byte order is numeric order.
      if (na != nb) return na < nb ? -1 : 1;
      const int c = a.substr(is, na).compare(b.substr(js, nb));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
}

bool naturalLess(std::string_view a, std::string_view b) {
  // "a01" and "a1" compare as 0 here, so the original bytes decide and "a01" comes first.
  const int c = NaturalCompareLowered(LowerUnicode(a), LowerUnicode(b));
  if (c != 0) return c < 0;
  return a < b;  // std::string_view compares bytes as unsigned char
}

}  // namespace tivel
