// The WAV reader on any bytes: what it finds lies inside the file, and the acceptance check
// agrees with the reader.

#include "factoryLib/wav.hpp"
#include "factoryLib/wavelib.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = fuzz::text(data, size);
  auto format = factoryLib::ReadWaveFormat(file);
  auto chunk = factoryLib::LocateWaveData(file);
  if (chunk) {
    // The chunk's header is in the file even where its bytes are not.
    FUZZ_CHECK(chunk->offset >= 20 && chunk->offset <= size);
    FUZZ_CHECK(chunk->size % 2 == 0);
    auto sound = factoryLib::ReadWaveData(file, *chunk);
    if (sound) {
      FUZZ_CHECK(sound->data() == file.data() + chunk->offset && sound->size() == chunk->size);
    } else {
      FUZZ_CHECK(chunk->offset + chunk->size > size);
    }
  }
  const bool accepted = !factoryLib::waveDataCheck(file);
  if (accepted) {
    FUZZ_CHECK(format && format->AudioFormat == 1 && format->NumChannels == 1);
    FUZZ_CHECK(chunk && chunk->size > 0 && chunk->size <= factoryLib::waveFileLengthLimit);
  }
  return 0;
}
