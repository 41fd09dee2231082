/*
 * Turns JSON trees into text, and text back into trees or bound fields. Write and WriteIndented
 * both run the recursive AppendValue over one output string; it sends strings through AppendString
 * and floats through FormatNumber. ParseStrict and ParseFirst turn the library's exceptions into
 * Error values. Bind then copies the members of a parsed object into targets that the caller owns.
 * No state is kept between calls.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <spanstream>

#include <fmt/format.h>

namespace tivel::json {

// The lead byte fixes the length, its own payload bits and the smallest code point that length may
// carry; each later byte adds six bits. E2 82 AC starts with cp = 2, then 0x82, then 0x20AC, and
// returns 3. `cp` may hold a partial value when the result is 0.
std::size_t ValidUtf8At(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Refusing a sequence cut off by the end of the text keeps s[i + k] in range below.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the surrogate
  // 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Writes the low 16 bits only, which is enough for the ASCII characters, U+2028 and U+2029 passed
// here; a code point above U+FFFF would need a surrogate pair.
void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendHex4(out, c); break;
        default:
          if (c < 0x20) AppendHex4(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = ValidUtf8At(s, i, cp);
    if (n == 0) {
      // Skips one byte, not a whole sequence, so valid text right after a bad byte survives. A
      // cut-off E2 82 at the end therefore gives two replacement characters.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) AppendHex4(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// `depth` is the level of the container being written: its items go one level deeper and its
// closing bracket returns to `depth`. The recursion goes as deep as the value is nested.
template <typename J>
void AppendValue(std::string& out, const J& v, int indent, int depth) {
  // With `indent` 0 this does nothing, so the same code yields the compact form.
  const auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    // JSON has no form for raw bytes, so a binary value is written as null.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendValue(out, item, indent, depth + 1);
      }
      // An empty array gets no line break and stays "[]" in the indented form too; objects do the
      // same.
      if (!first) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent > 0 ? ": " : ":";
        AppendValue(out, it.value(), indent, depth + 1);
      }
      if (!first) newline(depth);
      out += '}';
      break;
    }
  }
}

const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

// Folds ASCII letters only; bytes of other characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Stores the number only if it fits Int, and leaves the target untouched otherwise. The library
// keeps signed and unsigned integers apart, and each needs its own range check. With a 32-bit int,
// 3000000000 is refused, as it exceeds 2147483647; 5.0 is refused as well, because it is held as a
// float.
template <typename Int>
Result<> SetInteger(const nlohmann::json& v, std::string_view key, Int* target, const char* typeName) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
      return std::unexpected(TypeError(v, key, typeName));
    *target = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned, so a value above the int64 maximum cannot turn negative and slip under
    // the limit.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(TypeError(v, key, typeName));
    *target = static_cast<Int>(n);
    return {};
  }
  return std::unexpected(TypeError(v, key, typeName));
}

// Text that is empty or all blanks gives the fixed message "EOF" instead of the library's wording.
Error ParseError(std::string_view text, const std::exception& e) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"EOF"};
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!msg.empty() && msg.front() == '[') {
    const auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return Error{msg};
}

}  // namespace

Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  std::string shown = TypeName(v);
  // Numbers also show their value: 1.5 for an int field "port" reads `cannot unmarshal number 1.5
  // into field "port" of type int`.
  if (v.is_number()) shown = "number " + v.dump();
  return Error{fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", shown, key, want)};
}

std::string FormatNumber(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  // Ample for both forms: fixed notation is used only below 1e21 and from 1e-6 up, so it needs at
  // most 21 integer digits or a few leading zeros before 17 significant ones.
  char buf[64];
  const double a = std::fabs(value);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double.
  const auto r = std::to_chars(buf, buf + sizeof buf, value,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exponent) {
    // 1e-07 -> 1e-7, as the shortest readable form.
    const auto e = out.find('e');
    // A tail of four characters means "e", a sign and two digits. So 1e-07 loses its zero, while
    // 1e+21 and 1e-100 stay as they are.
    if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0' && out.size() - e == 4)
      out.erase(e + 2, 1);
  }
  return out;
}

std::string Write(const Value& value) {
  std::string out;
  AppendValue(out, value, 0, 0);
  return out;
}

std::string WriteIndented(const Value& value, int indent) {
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

Result<nlohmann::json> ParseStrict(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(ParseError(text, e));
  }
}

Result<nlohmann::json> ParseFirst(std::string_view text) {
  try {
    // Read in place: a request body may be megabytes long, and only its
    // first value is wanted.
    std::ispanstream in{std::span<const char>(text.data(), text.size())};
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(ParseError(text, e));
  }
}

// Walks the keys of the object, not the fields, so absent fields are never touched. It stops at
// the first error without undoing earlier assignments, so after a failure some targets may already
// hold new values. Keys come in byte order: if "A" and "a" both match the field "a", the value of
// "a" is stored last and wins.
Result<> Bind(const nlohmann::json& value, const std::vector<Field>& fields, bool refuseUnknown) {
  if (!value.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into an object", TypeName(value)));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* field = nullptr;
    // An exact match is tried over all the fields before letter case is ignored, so two fields
    // that differ only in case each get their own key.
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        field = &f;
        break;
      }
    }
    if (!field) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, it.key())) {
          field = &f;
          break;
        }
      }
    }
    if (!field) {
      if (refuseUnknown) return Fail(fmt::format("json: unknown field \"{}\"", it.key()));
      continue;
    }
    const nlohmann::json& v = it.value();
    // Comes after the unknown-key check, so an unknown key is refused even when its value is null.
    // For a known key, null skips a function target too.
    if (v.is_null()) continue;
    const std::string_view key = field->key;
    Result<> r;
    // A function target checks the value itself, and its error is passed on unchanged.
    if (const auto* fn = std::get_if<std::function<Result<>(const nlohmann::json&)>>(&field->target)) {
      r = (*fn)(v);
    } else if (auto* p = std::get_if<int*>(&field->target)) {
      r = SetInteger(v, key, *p, "int");
    } else if (auto* p = std::get_if<std::int64_t*>(&field->target)) {
      r = SetInteger(v, key, *p, "int64");
    } else if (auto* p = std::get_if<double*>(&field->target)) {
      // Integers are accepted here as well and converted to double.
      if (!v.is_number()) return std::unexpected(TypeError(v, key, "float64"));
      **p = v.get<double>();
    } else if (auto* p = std::get_if<bool*>(&field->target)) {
      if (!v.is_boolean()) return std::unexpected(TypeError(v, key, "bool"));
      **p = v.get<bool>();
    } else if (auto* p = std::get_if<std::string*>(&field->target)) {
      if (!v.is_string()) return std::unexpected(TypeError(v, key, "string"));
      **p = v.get<std::string>();
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace tivel::json
