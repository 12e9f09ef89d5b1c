// The device library image reader: DecodeImage on any bytes, then FactoryLibParse as the service
// runs it. A decoded image encodes to bytes that decode to the same library (the reserved bytes
// and the text after a name's end are all the codec drops), and lib.json holds what was parsed.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "factoryLib/factorylib.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  fuzz::enterScratchFolder("image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace factoryLib;
  const std::span<const std::uint8_t> image(data, size);
  FactoryLib lib;
  if (DecodeImage(image, lib)) {
    FUZZ_CHECK(lib == FactoryLib{});  // a refused image changes nothing
    return 0;
  }
  FUZZ_CHECK(ImageSize(lib) <= size);
  const std::vector<std::uint8_t> encoded = EncodeImage(lib);
  FUZZ_CHECK(encoded.size() == ImageSize(lib));
  FactoryLib again;
  FUZZ_CHECK(!DecodeImage(encoded, again));
  FUZZ_CHECK(EncodeImage(again) == encoded);

  std::error_code ec;
  std::filesystem::remove(libJsonPath, ec);
  factLib = {};
  FUZZ_CHECK(!FactoryLibParse(image));
  FUZZ_CHECK(EncodeImage(factLib) == encoded);
  // lib.json is written unless the library has a value JSON cannot hold (a NaN).
  if (auto text = base::json::EncodeIndent(factLib)) {
    std::ifstream in(libJsonPath, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    FUZZ_CHECK(written == *text);
  }
  factLib = {};
  return 0;
}
