#pragma once
// Large buffers: a sample's message, the text decoded from it and its bytes are tens of
// megabytes each, and fresh memory each time (the service unmaps what it frees). Touched for the
// first time a 4 KiB page at a time, such memory costs about a millisecond per megabyte here,
// more than receiving the bytes; in 2 MiB pages, a fifth of that.

#include <cstddef>

namespace base {

// Buffers from this size up are worth the advice below.
inline constexpr std::size_t kLargeBuffer = 8 << 20;

// Asks the system to back the whole 2 MiB pages within [data, data + bytes) with huge pages as
// they are first touched; nothing is touched or allocated here, and memory still follows what
// is written, in steps of 2 MiB. Does nothing below kLargeBuffer or where the system declines.
void AdviseHugePages(void* data, std::size_t bytes);

}  // namespace base
