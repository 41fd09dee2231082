#pragma once
// The host refusing new threads, as at the task limit of a service or its
// user: linked into a test program, this replaces pthread_create for the
// whole process (the C++ library's threads included) and makes chosen calls
// fail with EAGAIN, as the kernel's limit does.

namespace tivel::testing {

// Of the next thread starts of this process, `after` go through, then
// `count` fail; RefuseThreads(0) lets all through again.
void RefuseThreads(int count, int after = 0);
// How many refusals are still to come.
int ThreadRefusalsLeft();

}  // namespace tivel::testing
