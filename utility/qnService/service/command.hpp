#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"

namespace service {

// The envelope of every WebSocket message in both directions. Structured data travels as its
// JSON text inside `payload`.
struct Command {
  std::string command;
  std::string payload;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("command", &Command::command), base::json::field("payload", &Command::payload)};
  }
};

// The answer to a command name the table lacks.
struct PayloadError {
  std::string error;

  static constexpr auto jsonFields() { return std::tuple{base::json::field("error", &PayloadError::error)}; }
};

}  // namespace service
