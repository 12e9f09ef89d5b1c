#include "factoryLib/factorylib.hpp"

#include <cstdio>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/factlibdefault.hpp"

namespace factoryLib {

FactoryLib factLib;

void WriteFactoryLibJson(const char* path) {
  auto text = base::json::EncodeIndent(factLib);
  if (!text) {
    base::logf("error marshaling to JSON: {}", text.error());
    return;
  }
  if (base::Error err = base::WriteFileAtomic(path, *text, 0644)) base::logf("error writing JSON to file: {}", err);
}

base::Error FactoryLibParse(std::span<const std::uint8_t> image, Dump dump) {
  base::logLine("Parsing factory lib");
  if (image.size() < 4 || std::string_view(reinterpret_cast<const char*>(image.data()), 4) != "slib") {
    base::logLine("invalid format");
  }
  if (base::Error err = DecodeImage(image, factLib)) {
    // Half a library would be merged and sent to the device as if whole.
    factLib = {};
    base::logf("error parsing factory lib: {}", err);
    return err;
  }
  if (dump == Dump::Files) WriteFactoryLibJson(libJsonPath);
  return {};
}

std::vector<std::uint8_t> FactoryLibWrite() {
  std::fputs("Writing factory lib\n", stdout);
  std::fflush(stdout);
  std::vector<std::uint8_t> image = EncodeImage(factLib);
  std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (base::Error err = base::WriteFileAtomic(libDataPath, bytes, 0644)) {
    base::logf("error writing factory lib data to file: {}", err);
  }
  return image;
}

base::Error FactoryLibLoadDefault(Dump dump) {
  factLib = {};
  return FactoryLibParse(factLibDataDefault, dump);
}

}  // namespace factoryLib
