// The JSON files and answers the service reads: slib.json (SoundLib), waveLib.json (WaveLib) and
// the firmware server's version record (RemoteVersion, of which only the first value is read).

#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "roundtrip.hpp"
#include "soundLib/soundlib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  (void)fuzz::checkRoundTrip<soundLib::SLib>(text);
  (void)fuzz::checkRoundTrip<factoryLib::WaveLib>(text);
  (void)fuzz::checkRoundTrip<fw::RemoteVersion>(text, true);
  return 0;
}
