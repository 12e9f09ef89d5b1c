#pragma once
// An error's text for comparisons: a passing result or an empty error reads as "".

#include <string>

#include "base/error.hpp"

namespace testsupport {

inline std::string ErrorText(const base::Error& err) { return err.message(); }

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace testsupport
