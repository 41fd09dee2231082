#include "thread_refusal.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <mutex>

namespace tivel::testing {
namespace {

std::mutex mu;     // guards the two counts
int passes = 0;    // starts still let through before the refusals
int refusals = 0;  // starts still to refuse

}  // namespace

void RefuseThreads(int count, int after) {
  std::lock_guard lk(mu);
  passes = after;
  refusals = count;
}

int ThreadRefusalsLeft() {
  std::lock_guard lk(mu);
  return refusals;
}

// Whether this start is to be refused.
bool Refused() {
  std::lock_guard lk(mu);
  if (refusals == 0) return false;
  if (passes > 0) {
    --passes;
    return false;
  }
  --refusals;
  return true;
}

}  // namespace tivel::testing

// Defined in the program itself, this comes before the C library's (or a
// sanitizer's) in the lookup of every caller; what it lets through goes on
// to the next definition.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (tivel::testing::Refused()) return EAGAIN;
  return next(thread, attr, start, arg);
}
