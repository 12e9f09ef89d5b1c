#pragma once
// The browser page's build as one zip archive, compiled into the program.

#include <span>

namespace quillon {

// Every entry lies under build/; files are deflated, folders have entries of their own.
extern const std::span<const unsigned char> webSource;

}  // namespace quillon
