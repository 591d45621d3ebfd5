// The main of test programs that run GL pipelines in their own process.
//
// A GL context's thread is not joined when the context goes: GStreamer's GL
// library waits until the thread's loop has ended, then lets the thread
// finish on its own, and that tail still calls into EGL (releasing the
// thread's EGL state, the driver's thread-local clean-up). Returning from
// main runs the libraries' exit-time destructors, and libEGL's unloads the
// driver: on a busy machine the two meet, and a test program that passed
// aborts with a double free or an assertion in the GL dispatch library.
// So the program ends with _Exit once the results are written: no library
// destructor runs while such a thread may still be finishing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
