#pragma once
// Error values instead of exceptions: an empty Error is success.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;  // success

  // A failure with a message and, for wrapping, the error it was caused by.
  explicit Error(std::string message, Error cause = {});

  bool failed() const { return data_ != nullptr; }
  explicit operator bool() const { return failed(); }

  // The text exactly as the program's messages word it ("" on success).
  const std::string& message() const;

  // The wrapped error, or a success when none was wrapped.
  Error cause() const;

  // True when this error or one it wraps is `target` (the same failure object).
  // Lets callers compare with sentinel errors declared once.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <class... Args>
Error firstError(const Args&... args) {
  Error found;
  auto pick = [&found](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!found && a) found = a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// Formats the message; the first failed Error among the arguments becomes the cause, so that
// errorf("failed to read response header: {}", err) wraps err.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause = detail::firstError(args...);
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
