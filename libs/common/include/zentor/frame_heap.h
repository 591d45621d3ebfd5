// Heap settings for programs that move decoded video frames.
//
// A decoded 1280x720 frame is a 1.4 MB block. glibc maps blocks that large
// from the system one by one and hands each back when it is freed, so every
// new frame is written into fresh pages, one page fault per 4 KiB. A
// decoder's buffer pool would keep its frames, but it lets a frame go when a
// tee's branches still share its memory (as every source's tees do), so the
// frames of a media process come and go at the frame rate. With these
// settings frames come from the heap, freed frames are used again, and the
// heap keeps what it has up to a bound instead of giving it back at once.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <string>

namespace zentor::frame_heap {

// Blocks below this come from the heap: glibc's upper bound, 32 MiB (a 4K
// frame in 16 bits per sample is 24 MB).
inline constexpr std::size_t kMmapThreshold = 32u * 1024u * 1024u;
// Free memory at the top of a heap goes back to the system only beyond
// this.
inline constexpr std::size_t kTrimThreshold = 128u * 1024u * 1024u;
// Heaps the threads share. glibc gives threads up to eight heaps per core,
// and each keeps what the threads that used it freed: outputs come and go
// with threads of their own (an encoder brings a dozen), so every new output
// would leave its memory in yet another heap.
inline constexpr int kArenas = 2;

// Applies the settings. Call first thing in main, before any thread starts
// and before GStreamer allocates anything. True when glibc took both.
inline bool apply() {
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1 && mallopt(M_ARENA_MAX, kArenas) == 1;
}

// Gives the free memory of every heap back to the system. The settings keep
// what a running pipeline frees for its next frames; when a whole branch
// goes (an encoder with its threads, references and look-ahead), what it
// leaves in the heaps of its threads would otherwise stay with the process.
inline void give_back() { malloc_trim(0); }

// The same settings for another program, as the value of GLIBC_TUNABLES.
inline std::string tunables() {
  return "glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold) +
         ":glibc.malloc.trim_threshold=" + std::to_string(kTrimThreshold) +
         ":glibc.malloc.arena_max=" + std::to_string(kArenas);
}

}  // namespace zentor::frame_heap
