/*
 * Keeps the tail of a byte stream in one string, with a mutex around both writing and copying out.
 */
#include "engine/bounded_log.hpp"

namespace tivel {

std::size_t boundedLog::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  // Of 10000 bytes at once, only the last 8192 are stored.
  if (bytes.size() >= kLimit) {
    buf_.assign(bytes.substr(bytes.size() - kLimit));
  } else {
    buf_.append(bytes);
    if (buf_.size() > kLimit) buf_.erase(0, buf_.size() - kLimit);
  }
  return bytes.size();
}

std::string boundedLog::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

}  // namespace tivel
