/*
 * Reads show, season, episode, title and year out of file and folder names. ParseMediaName looks
 * for an episode mark, first as S01E02 and then as 1x02, and treats a name without one as a film.
 * The pieces around the mark or before the year go through CleanName, which drops bracketed
 * groups, turns separators into blanks and stops at the first release tag. SeasonOfFolder
 * recognises season folders, so that a name starting with its mark can take the show from the
 * right folder.
 */
#include "library/names.hpp"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <optional>
#include <vector>

namespace tivel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for the negative values that bytes above 127 may have
  // as char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view stem(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at the start belongs to the name, so ".hidden" stays whole.
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The release tags of scene names, lower-cased: what follows the first of
// them is never part of a title.
constexpr std::string_view kTags[] = {
    "480p",  "576p",   "720p",    "1080p",  "1080i",  "2160p",   "4k",     "uhd",      "hdr",    "hdr10",
    "dv",    "sdr",    "web",     "webrip", "web-dl", "webdl",   "bluray", "blu-ray",  "bdrip",  "brrip",
    "bdremux", "hdtv", "pdtv",    "dvdrip", "dvdscr", "dvd",     "remux",  "x264",     "x265",   "h264",
    "h265",  "hevc",   "avc",     "xvid",   "divx",   "10bit",   "8bit",   "aac",      "aac2",   "ac3",
    "dts",   "dts-hd", "ddp5",    "dd5",    "ddp",    "atmos",   "truehd", "proper",   "repack", "internal",
    "unrated", "multi", "dual",   "subbed", "nf",     "amzn",    "dsnp",   "hmax",     "atvp",   "hulu",
    "limited", "extended",
};

// Whether a word (blank-separated, already lower-cased) is a release tag,
// alone or joined to its group ("x264-grp").
bool isTag(std::string_view word) {
  auto known = [](std::string_view w) { return std::find(std::begin(kTags), std::end(kTags), w) != std::end(kTags); };
  if (known(word)) return true;
  // "x264-grp" matches through "x264". The whole word is tried first because "blu-ray" is in the
  // table and "blu" is not.
  if (const auto dash = word.find('-'); dash != std::string_view::npos && dash > 0 && known(word.substr(0, dash)))
    return true;
  return false;
}

// Blanks instead of the separators scene names use, and runs made one.
std::string blanked(std::string_view s) {
  // Leading separators vanish, but a trailing run leaves one blank: "..A._B." becomes "A B ".
  std::string out;
  for (char c : s) {
    const bool blank = c == '.' || c == '_' || c == ' ' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimSeparators(std::string s) {
  auto sep = [](char c) { return c == ' ' || c == '-' || c == '.' || c == '_' || c == ',' || c == '~'; };
  std::size_t a = 0, b = s.size();
  while (a < b && sep(s[a])) ++a;
  while (b > a && sep(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A year a film's name may carry: four digits from 1900 to 2099.
std::optional<int> yearOf(std::string_view s) {
  // The digit test comes first so that stoi has a number to convert.
  if (s.size() != 4 || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  const int y = std::stoi(std::string(s));
  if (y < 1900 || y > 2099) return std::nullopt;
  return y;
}

// `end` is one past the mark, so the text before `begin` and from `end` on can be cut out
// directly.
struct EpisodeMark {
  std::size_t begin = 0, end = 0;  // the mark's bytes in the name
  int season = -1, first = -1, last = -1;
};

// Reads digits at `i` (at most `most`), advancing; -1 when there are none.
int digitsAt(std::string_view s, std::size_t& i, std::size_t most) {
  // `most` also keeps the value small enough for int. With most = 3, "0123" gives 12 and leaves
  // `i` at the "3".
  std::size_t n = 0;
  int v = 0;
  while (i < s.size() && isDigit(s[i]) && n < most) {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  return n == 0 ? -1 : v;
}

bool boundaryBefore(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  const char c = s[i - 1];
  return !std::isalnum(static_cast<unsigned char>(c));
}

bool boundaryAfter(std::string_view s, std::size_t i) {
  return i >= s.size() || !std::isalnum(static_cast<unsigned char>(s[i]));
}

// "S01E02", "s1e2", "S01E02E03", "S01E02-E03", "S01E02-03", "S01 E02".
std::optional<EpisodeMark> seasonEpisode(std::string_view s) {
  // The shortest mark, "s1e2", has four bytes.
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    // The boundary test keeps the last letter of a word from starting a mark, as in "Dias1e2".
    if ((s[i] != 'S' && s[i] != 's') || !boundaryBefore(s, i)) continue;
    std::size_t j = i + 1;
    const int season = digitsAt(s, j, 3);
    if (season < 0) continue;
    if (j < s.size() && (s[j] == ' ' || s[j] == '.' || s[j] == '_')) ++j;
    if (j >= s.size() || (s[j] != 'E' && s[j] != 'e')) continue;
    ++j;
    const int first = digitsAt(s, j, 4);
    if (first < 0) continue;
    EpisodeMark m{i, j, season, first, first};
    // Extends the mark over further episodes. In "S01E02-E03" `j` is 6 after "02"; `k` passes
    // "-E", reads 3, and `last` becomes 3 with `j` at 10. `j` moves on success alone, so in
    // "S01E02-Title" the dash stays outside the mark.
    for (;;) {
      std::size_t k = j;
      if (k < s.size() && s[k] == '-') ++k;
      if (k < s.size() && (s[k] == 'E' || s[k] == 'e')) ++k;
      if (k == j) break;
      const int more = digitsAt(s, k, 4);
      if (more < 0 || more < m.last) break;
      m.last = more;
      j = k;
    }
    // A mark running into a letter or digit, as in "S01E02b", is refused and the search goes on
    // further right.
    if (!boundaryAfter(s, j)) continue;
    m.end = j;
    return m;
  }
  return std::nullopt;
}

// "1x02", "01x02-03", "1x02x03".
std::optional<EpisodeMark> crossForm(std::string_view s) {
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (!isDigit(s[i]) || !boundaryBefore(s, i)) continue;
    std::size_t j = i;
    // At most two digits may precede the "x", and they must begin at a boundary, so "1920x1080" is
    // not taken for an episode.
    const int season = digitsAt(s, j, 2);
    if (j >= s.size() || (s[j] != 'x' && s[j] != 'X')) continue;
    ++j;
    std::size_t start = j;
    const int first = digitsAt(s, j, 3);
    // Asks for two digits after the "x", so "2x4" is no mark. Further episodes below must meet the
    // same rule.
    if (first < 0 || j - start < 2) continue;
    EpisodeMark m{i, j, season, first, first};
    for (;;) {
      std::size_t k = j;
      if (k < s.size() && (s[k] == '-' || s[k] == 'x' || s[k] == 'X')) ++k;
      if (k == j) break;
      start = k;
      const int more = digitsAt(s, k, 3);
      if (more < 0 || k - start < 2 || more < m.last) break;
      m.last = more;
      j = k;
    }
    if (!boundaryAfter(s, j)) continue;
    m.end = j;
    return m;
  }
  return std::nullopt;
}

}  // namespace

std::string CleanName(std::string_view name) {
  // Bracketed groups go first: "[GRP]", "[1080p]", "(1999)".
  std::string kept;
  // Depth of open square brackets; text is kept at depth 0 alone. A "]" without an opening one
  // stays in the name, and an unclosed "[" drops the rest.
  int square = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '[') {
      ++square;
      continue;
    }
    if (c == ']' && square > 0) {
      --square;
      continue;
    }
    if (square > 0) continue;
    // A bracketed year is six bytes: `i` moves to the ")" and the loop steps past it. Other round
    // brackets are kept.
    if (c == '(' && i + 5 < name.size() && name[i + 5] == ')' && yearOf(name.substr(i + 1, 4))) {
      i += 5;
      continue;
    }
    kept += c;
  }
  const std::string words = blanked(kept);
  std::string out;
  std::size_t at = 0;
  while (at <= words.size()) {
    const auto end = std::min(words.find(' ', at), words.size());
    const std::string_view word = std::string_view(words).substr(at, end - at);
    if (!word.empty()) {
      // Lowered for the test alone, so the title keeps its case: "Show.Name.1080p.WEB" gives "Show
      // Name". A name that begins with a tag gives an empty string, which callers must handle.
      if (isTag(lower(word))) break;
      if (!out.empty()) out += ' ';
      out += word;
    }
    // At the last word `end` is words.size(), so `at` goes past it and the loop ends.
    at = end + 1;
  }
  return trimSeparators(std::move(out));
}

int SeasonOfFolder(std::string_view name) {
  const std::string l = lower(blanked(name));
  // Specials count as season 0; -1 means that the folder is not a season's.
  for (std::string_view word : {"specials", "especiales", "extras"}) {
    if (l == word) return 0;
  }
  for (std::string_view prefix : {"season", "temporada", "staffel", "saison", "series", "s"}) {
    if (!l.starts_with(prefix)) continue;
    std::size_t i = prefix.size();
    while (i < l.size() && (l[i] == ' ' || l[i] == '-')) ++i;
    const std::size_t start = i;
    const int n = digitsAt(l, i, 3);
    // The number must reach the end of the name. "season 1" gives 1, while "s2024" fails because
    // three digits are read and one remains. "season 1" cannot match by the prefix "s", since no
    // digit follows it.
    if (n >= 0 && i == l.size() && i > start) return n;
  }
  return -1;
}

MediaInfo ParseMediaName(std::string_view path) {
  MediaInfo m;
  const std::string_view name = stem(baseName(path));
  const std::string_view folder = baseName(parentOf(path));
  // For "/m/Show/Season 1/S01E02 - Pilot.mkv", `name` is "S01E02 - Pilot", `folder` is "Season 1"
  // and `above` is "Show".
  const std::string_view above = baseName(parentOf(parentOf(path)));

  std::optional<EpisodeMark> mark = seasonEpisode(name);
  if (!mark) mark = crossForm(name);
  if (mark) {
    m.Season = mark->season;
    m.Episode = mark->first;
    m.EpisodeLast = mark->last;
    // The mark was sought in the raw name, so its offsets fit `name`. "Show.S01E02.Pilot.1080p"
    // gives the show "Show" and the title "Pilot".
    m.Show = CleanName(name.substr(0, mark->begin));
    m.Title = CleanName(name.substr(mark->end));
    if (m.Show.empty()) {
      // "S01E02 - Title.mkv" in "Show/Season 1/": the show is the folder's.
      m.Show = CleanName(SeasonOfFolder(folder) >= 0 ? above : folder);
    }
    return m;
  }

  // A film: the last year that is not the whole name ("2001 (1968)").
  const std::string words = blanked(name);
  // An offset into `words`, not into `name`; blanking can shorten the text.
  std::size_t yearAt = std::string::npos;
  for (std::size_t i = 0; i + 4 <= words.size(); ++i) {
    const bool open = i == 0 || words[i - 1] == ' ' || words[i - 1] == '(' || words[i - 1] == '[';
    const bool close = i + 4 == words.size() || words[i + 4] == ' ' || words[i + 4] == ')' || words[i + 4] == ']';
    if (!open || !close || !yearOf(std::string_view(words).substr(i, 4))) continue;
    std::size_t before = i;
    while (before > 0 && (words[before - 1] == ' ' || words[before - 1] == '(' || words[before - 1] == '[')) --before;
    if (before == 0) continue;  // the year is the title itself
    // Later matches overwrite earlier ones. In "2001 (1968)" the year at 0 is skipped and the one
    // at 6 is kept, giving the show "2001" and the year 1968.
    yearAt = i;
  }
  if (yearAt != std::string::npos) {
    m.Year = *yearOf(std::string_view(words).substr(yearAt, 4));
    std::string title = words.substr(0, yearAt);
    while (!title.empty() && (title.back() == '(' || title.back() == '[' || title.back() == ' ')) title.pop_back();
    m.Show = CleanName(title);
    if (!m.Show.empty()) return m;
    // Nothing but brackets or tags stood before the year, so it is taken back: "[GRP] 1999" ends
    // as the show "1999" without a year.
    m.Year = 0;
  }
  m.Show = CleanName(name);
  // A name made of tags alone, such as "1080p", cleans to nothing and is used as it stands.
  if (m.Show.empty()) m.Show = std::string(name);
  return m;
}

}  // namespace tivel
