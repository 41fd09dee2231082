#pragma once
#include <string>
#include <string_view>

namespace tivel {

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence: a cut that leaves valid text valid.
std::string_view CutUtf8(std::string_view s, std::size_t maxBytes);
// Lower-case ASCII copy.
std::string AsciiLower(std::string_view s);
// True when `s` contains any of the bytes in `chars`.
bool ContainsAny(std::string_view s, std::string_view chars);
// Lower-case hexadecimal of the bytes of `bytes`, two digits each.
std::string Hex(std::string_view bytes);
// The SHA-256 digest of `bytes` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view bytes);

}  // namespace tivel
