#pragma once
// The system's JSON conventions, shared by every JSON it writes (API bodies,
// the stored settings, config.json, the import preview) and every JSON it
// reads (request bodies, config.json, the stored settings).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace tivel::json {

// Values keep insertion order, so a record's keys come out in field order.
// Maps whose keys must be sorted are built as std::map first or inserted in
// sorted order by the caller.
using Value = nlohmann::ordered_json;

// Compact form: no white space. `<`, `>`, `&`, U+2028, U+2029 and control
// characters are escaped, invalid UTF-8 becomes U+FFFD, floats take the
// shortest form that reads back exactly (no exponent from 1e-6 to 1e21).
std::string Write(const Value& value);
// Same conventions, indented by `indent` blanks per level, one key per line.
std::string WriteIndented(const Value& value, int indent = 2);
// Shortest round-trip decimal text of a float, as the writer puts it.
std::string FormatNumber(double value);
// Length of the valid UTF-8 sequence at s[i] (i < s.size()) with its code
// point in `cp`, or 0 when it is not valid: a byte below 0x80 is not a
// sequence here, and overlong forms, surrogates and code points past
// U+10FFFF are invalid. The one UTF-8 check of every text the system writes.
std::size_t ValidUtf8At(std::string_view s, std::size_t i, char32_t& cp);

// Parses exactly one JSON document; trailing data is an error.
Result<nlohmann::json> ParseStrict(std::string_view text);
// Parses the first JSON value of `text`; what follows it is not looked at.
Result<nlohmann::json> ParseFirst(std::string_view text);

// Binding of one record field for the reader.
struct Field {
  using Target = std::variant<int*, std::int64_t*, double*, bool*, std::string*,
                              std::function<Result<>(const nlohmann::json&)>>;
  std::string_view key;
  Target target;
};

// The reader's error for a value that does not fit a field:
// json: cannot unmarshal <kind of value> into field "<key>" of type <want>.
Error TypeError(const nlohmann::json& value, std::string_view key, std::string_view want);

// Decodes the object `value` into the bound fields. Keys match without
// regard to letter case; a null value leaves the field unchanged; a value of
// the wrong type (a fraction for an integer, a string for a number) is an
// error naming the key. Keys without a field are an error when
// `refuseUnknown`, else ignored. Fields absent from the object keep their
// value. Not an object: an error.
Result<> Bind(const nlohmann::json& value, const std::vector<Field>& fields, bool refuseUnknown);

}  // namespace tivel::json
