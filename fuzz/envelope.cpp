// The WebSocket message as the connection loop decodes it into a command, and the payloads that
// the commands decode in turn: "libSave" (the sound library) and "waveImport" (a sample).

#include "factoryLib/wavelib.hpp"
#include "roundtrip.hpp"
#include "service/command.hpp"
#include "soundLib/soundlib.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cmd = fuzz::checkRoundTrip<service::Command>(fuzz::text(data, size));
  // The payload's own record, whatever the name: each row decodes only its own, but any text
  // may arrive under either name.
  (void)fuzz::checkRoundTrip<soundLib::SLib>(cmd.payload);
  // The round trip reads the sample's text after the decode, as the import does: it must
  // still be there.
  (void)fuzz::checkRoundTrip<factoryLib::PayloadWaveFile>(cmd.payload);
  return 0;
}
