#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tivel {

// Keeps the most recent bytes written to it (the tail of an outside
// program's output), so memory stays bounded whatever the program prints.
// One thread may write while others read.
class boundedLog {
 public:
  static constexpr std::size_t kLimit = 8192;

  // Appends `bytes`, then drops the oldest bytes beyond kLimit. Always
  // reports the whole input as written, so a copier never stops early.
  std::size_t Write(std::string_view bytes);
  // A copy of the current content.
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace tivel
