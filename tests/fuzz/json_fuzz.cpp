// The JSON reader and writer with the system's conventions. Properties:
// whatever the reader accepts, the writer (compact and indented) writes
// back to text that reads as the same value, with no raw '<', '>', '&',
// U+2028, U+2029 or control character and only valid UTF-8; any bytes
// written as a string read back as valid UTF-8, unchanged when they were
// valid; the reader of request bodies takes the first value and ignores
// what follows, up to a body of 2 MiB and not one byte more; binding a
// record matches keys without regard to letter case and refuses unknown
// keys only when asked.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "api/api.hpp"
#include "util/json.hpp"

using tivel::fuzz::Quoted;
using tivel::fuzz::ValidUtf8;
namespace json = tivel::json;

namespace {

// The conventions every written JSON text keeps, indentation aside.
void checkWritten(const std::string& out, const std::string& what) {
  FUZZ_CHECK(ValidUtf8(out), what + " -> " + Quoted(out));
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos, what + " -> " + Quoted(out));
  FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos && out.find("\xe2\x80\xa9") == std::string::npos,
             what + " -> " + Quoted(out));
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 || c == '\n', what + " -> " + Quoted(out));
}

void checkRoundTrip(const nlohmann::json& v, const std::string& what) {
  const json::Value ordered = v;
  for (const std::string& out : {json::Write(ordered), json::WriteIndented(ordered, 2)}) {
    checkWritten(out, what);
    auto back = json::ParseStrict(out);
    FUZZ_CHECK(back.has_value(), what + " -> " + Quoted(out) + ": " + (back ? "" : back.error().message));
    FUZZ_CHECK(*back == v, what + " -> " + Quoted(out) + " -> " + back->dump());
  }
}

std::string swapAsciiCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Record {
  int port = 1;
  std::int64_t id = 2;
  double ratio = 3;
  bool on = false;
  std::string name = "x";
  bool operator==(const Record&) const = default;
};

tivel::Result<> bindRecord(const nlohmann::json& v, Record& r, bool refuseUnknown) {
  return json::Bind(v, {{"port", &r.port}, {"id", &r.id}, {"ratio", &r.ratio}, {"on", &r.on}, {"name", &r.name}},
                    refuseUnknown);
}

void checkBinding(const nlohmann::json& v, const std::string& what) {
  Record strict, lenient;
  const auto s = bindRecord(v, strict, true);
  const auto l = bindRecord(v, lenient, false);
  // Refusing unknown keys can only add failures.
  if (s) FUZZ_CHECK(l && strict == lenient, what);
  if (!v.is_object()) {
    FUZZ_CHECK(!s && !l, what);
    return;
  }
  // The same object with every key's letter case swapped binds the same,
  // unless two keys become one (then which one wins is unspecified).
  nlohmann::json swapped = nlohmann::json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    swapped[swapAsciiCase(it.key())] = it.value();
  }
  if (swapped.size() != v.size()) return;
  std::size_t distinct = 0;
  {
    std::vector<std::string> lowered;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string k = it.key();
      for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      lowered.push_back(k);
    }
    std::sort(lowered.begin(), lowered.end());
    distinct = static_cast<std::size_t>(std::unique(lowered.begin(), lowered.end()) - lowered.begin());
  }
  if (distinct != v.size()) return;
  Record strict2;
  const auto s2 = bindRecord(swapped, strict2, true);
  FUZZ_CHECK(s.has_value() == s2.has_value(), what + " swapped " + swapped.dump());
  if (s) FUZZ_CHECK(strict == strict2, what + " swapped " + swapped.dump());
}

// A heap buffer of exactly `size` bytes, blank but for a prefix: reading
// one byte past it is an error the address sanitizer reports.
class Blanks {
 public:
  explicit Blanks(std::size_t size) : bytes_(new char[size]), size_(size) { std::memset(bytes_.get(), ' ', size); }
  // The buffer with `prefix` at its start (the previous prefix blanked).
  std::string_view With(std::string_view prefix) {
    std::memset(bytes_.get(), ' ', used_);
    std::memcpy(bytes_.get(), prefix.data(), prefix.size());
    used_ = prefix.size();
    return {bytes_.get(), size_};
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string what = Quoted(text);

  // Any bytes as a string value.
  {
    const std::string out = json::Write(json::Value(text));
    checkWritten(out, what);
    auto back = json::ParseStrict(out);
    FUZZ_CHECK(back && back->is_string(), what + " -> " + Quoted(out));
    FUZZ_CHECK(ValidUtf8(back->get_ref<const std::string&>()), what + " -> " + Quoted(out));
    if (ValidUtf8(text)) FUZZ_CHECK(*back == text, what + " -> " + Quoted(out));
  }

  auto strict = json::ParseStrict(text);
  auto first = json::ParseFirst(text);
  if (strict) {
    FUZZ_CHECK(first && *first == *strict, what);
    checkRoundTrip(*strict, what);
    checkBinding(*strict, what);
    // What follows the first value of a request body is not looked at.
    auto trailing = json::ParseFirst(text + " ]x{");
    FUZZ_CHECK(trailing && *trailing == *strict, what);
  }

  // The request reader: the first value, bound with unknown keys refused.
  auto req = tivel::http::Request::Make("POST", "/api/x", text);
  tivel::http::Response res;
  Record viaRequest;
  const bool ok = tivel::http::decode(res, req, [&](const nlohmann::json& v) { return bindRecord(v, viaRequest, true); });
  Record direct;
  const bool expected = first && bindRecord(*first, direct, true);
  FUZZ_CHECK(ok == expected, what + " answered " + res.Body());
  if (ok) {
    FUZZ_CHECK(viaRequest == direct, what);
  } else {
    FUZZ_CHECK(res.Status() == 400 && res.Body().starts_with("{\"error\":\"JSON inválido: "), what + " answered " + res.Body());
  }

  // The 2 MiB cap: a body whose first value reads is read the same when
  // padded with blanks up to the cap; one byte past the cap is refused
  // whatever it holds. (A body cut short inside its first value would be
  // read through 2 MiB of blanks to the same error, too slow to do often.)
  // The padded bodies are views of buffers of exactly their size, made
  // once, as the listener hands bodies over.
  if (size < tivel::http::kMaxJSONBody) {
    static Blanks atCapBody(tivel::http::kMaxJSONBody), overBody(tivel::http::kMaxJSONBody + 1);
    if (first) {
      auto atCap = tivel::http::Request::Make("POST", "/api/x");
      atCap.SetBodyView(atCapBody.With(text));
      tivel::http::Response capRes;
      Record viaCap;
      const bool capOk =
          tivel::http::decode(capRes, atCap, [&](const nlohmann::json& v) { return bindRecord(v, viaCap, true); });
      FUZZ_CHECK(capOk == ok && (!ok || viaCap == direct), what + " padded answered " + capRes.Body());
    }
    auto over = tivel::http::Request::Make("POST", "/api/x");
    over.SetBodyView(overBody.With(text));
    tivel::http::Response overRes;
    FUZZ_CHECK(!tivel::http::decode(overRes, over, [](const nlohmann::json&) { return tivel::Result<>{}; }), what);
    FUZZ_CHECK(overRes.Body() == "{\"error\":\"JSON inválido: http: request body too large\"}\n" && overRes.Closes(),
               what + " over the cap answered " + overRes.Body());
  }
  return 0;
}
