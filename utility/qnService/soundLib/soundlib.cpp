#include "soundLib/soundlib.hpp"

#include <array>

#include "base/file.hpp"
#include "base/log.hpp"

namespace soundLib {

SLib SoundLib;

namespace {

// The module's pad layout; the page lists its pad notes in the same order.
constexpr std::array<int, 16> kPadNotes = {49, 48, 45, 51, 36, 38, 43, 42, 44, 46, 55, 40, 37, 53, 57, 59};
constexpr std::array<std::string_view, 16> kPadNames = {"01", "02", "03", "04", "05", "06", "07", "08",
                                                        "09", "10", "11", "12", "13", "14", "15", "16"};

bool onPad(std::int64_t index) { return index >= 0 && index < 16; }

}  // namespace

int padKeyValue(std::int64_t index) { return onPad(index) ? kPadNotes[static_cast<std::size_t>(index)] : 0; }

std::string_view padName(std::int64_t index) {
  return onPad(index) ? kPadNames[static_cast<std::size_t>(index)] : std::string_view{};
}

base::Error SoundLibResume() {
  auto text = base::ReadFile(slibPath);
  if (!text) {
    base::logf("error reading sample manifest file: {}", text.error());
    return text.error();
  }
  if (base::Error err = base::json::DecodeOver(*text, SoundLib)) {
    base::logf("error unmarshaling JSON: {}", err);
    return err;
  }
  base::logLine("SoundLib resumed");
  return {};
}

}  // namespace soundLib
