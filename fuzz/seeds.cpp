// Writes the seed corpora of the fuzz targets into fuzz/corpus/ from the project's own makers:
// envelopes and records as the page and the service write them, WAV files from the tests'
// builders, the simulated module's answers to each command, a small package zip and a library
// archive as the export writes it. Run again after a change of a format: scripts/fuzz --seeds.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crc32.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "devsim/module.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "fw/packmaker.hpp"
#include "ota/protocol.hpp"
#include "quillon/archive.hpp"
#include "service/command.hpp"
#include "soundLib/soundlib.hpp"
#include "support/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

fs::path corpus;

void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(corpus / target);
  std::ofstream(corpus / target / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void seed(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  seed(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <class T>
std::string json(const T& record, bool indent = false) {
  auto text = indent ? base::json::EncodeIndent(record) : base::json::Encode(record);
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

std::string envelope(std::string command, std::string payload) {
  return json(service::Command{std::move(command), std::move(payload)});
}

soundLib::SLib soundLibrary() {
  soundLib::SLib lib{"mine", "1.0", std::vector<soundLib::SLibKit>{}};
  soundLib::SLibKit kit{"Rock", std::vector<soundLib::SLibPad>{}};
  kit.Pads->push_back(
      {49, std::vector<soundLib::SLibSample>{{"kick.wav", 0, 90, false}, {"snare.wav", 91, 127, true}}});
  kit.Pads->push_back({48, std::nullopt});
  lib.Kits->push_back(kit);
  lib.Kits->push_back({"Empty", std::vector<soundLib::SLibPad>{}});
  return lib;
}

factoryLib::WaveLib waveLibrary() {
  factoryLib::WaveLib lib{4096, 0, factoryLib::waveLibMaxSize, std::vector<factoryLib::waveSample>{}};
  factoryLib::waveSample a{"kick.wav", 2048, "no_loop", 0, 1000, 22050, 0, {}};
  a.Preview[0] = 255;
  a.Preview[1] = 17;
  lib.WaveSamples->push_back(a);
  lib.WaveSamples->push_back({"snare \u00e9.wav", 2048, "no_loop", 0, 2048, 44100, 2048, {}});
  return lib;
}

std::vector<std::string> wavFiles() {
  const std::string sound = Samples16({0, 1000, -1000, 32767, -32768, 5, 0, 12});
  return {
      Wav(sound),
      Wav(sound.substr(0, 2), {.rate = 44100}),
      Riff(Chunk("LIST", "INFOISFT\x04\0\0\0abc") + FmtChunk() + Chunk("data", sound)),
      Riff(FmtChunk() + Chunk("data", "\x01\x02\x03")),  // odd data, fill byte
      Riff(FmtChunk() + Chunk("data", sound, 4000)),     // claims more than it holds
      Riff(FmtChunk({.channels = 2}) + Chunk("data", sound)),
      Riff(FmtChunk({.format = 3, .bits = 32}) + Chunk("data", sound)),  // float
      Riff(Chunk("data", sound) + FmtChunk()),                           // data before fmt
      Riff(FmtChunk()),                                                  // no data
      Riff(FmtChunk() + Chunk("data", sound), 20),                       // form ends inside fmt
  };
}

void envelopes() {
  const std::string wav = Wav(Samples16({0, 300, -300, 0}));
  seed("envelope", "getLib", envelope("getLib", ""));
  seed("envelope", "libSave", envelope("libSave", json(soundLibrary())));
  seed("envelope", "waveImport",
       envelope("waveImport", json(factoryLib::PayloadWaveFile{"kick.wav", base::Base64Encode(wav)})));
  seed("envelope", "getWaveFile", envelope("getWaveFile", "kick.wav"));
  seed("envelope", "setDeviceMode", envelope("setDeviceMode", "download"));
  seed("envelope", "unknown", envelope("Nothing<&>", "\u2028"));
  seed("envelope", "cased-keys", R"({"COMMAND":"libSave","Payload":"{\"Name\":\"x\",\"kits\":null}"})");
  seed("envelope", "null", "null");
}

void records() {
  seed("records", "slib.json", json(soundLibrary(), true));
  seed("records", "waveLib.json", json(waveLibrary(), true));
  fw::RemoteVersion v{"TARVO", 7, "0123456789abcdef0123456789abcdef", 65794, 0xDEADBEEF, 65794, 1, 65793, 2, 65793, 3,
                      65793,   4};
  seed("records", "version.json", fw::VersionFileText(v));
  seed("records", "version-and-more", fw::VersionFileText(v) + "\n{\"Build\": 8}");
  seed("records", "numbers", R"({"Size":4294967295,"CRC":-1,"MaxSize":1e3,"WaveSamples":[{"Preview":[1.5,2,null]}]})");
}

void base64() {
  seed("base64", "empty", "");
  seed("base64", "one", "QQ==");
  seed("base64", "two", "QUI=");
  seed("base64", "three", "QUJD");
  std::string wrapped = base::Base64Encode(Wav(Samples16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})));
  for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");
  seed("base64", "wrapped", wrapped);
  seed("base64", "fill-inside", "QQ==QUJD");
}

void wavs() {
  const auto files = wavFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    seed("wav", "wav-" + std::to_string(i), files[i]);
    if (i < 6) seed("wave_import", "wav-" + std::to_string(i), files[i]);
  }
  seed("wave_import", "payload", json(factoryLib::PayloadWaveFile{"snare.wav", base::Base64Encode(files[0])}));
  seed(
      "wave_import", "payload-escaped",
      R"({"fileName":"a\/b \"c\"","data":"UklGRiwAAABXQVZFZm10IBAAAAABAAEAIlYAAESsAAACABAAZGF0YQgAAAAAAOgDGPz/fw=="})");
}

// The simulated module's answer to each command, recorded as the command reads it.
class RecordingPort final : public ota::Port {
 public:
  explicit RecordingPort(std::shared_ptr<ota::Port> port) : port_(std::move(port)) {}
  const std::string& Name() const override { return port_->Name(); }
  base::Error SetReadTimeout(std::chrono::milliseconds t) override { return port_->SetReadTimeout(t); }
  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) override {
    auto n = port_->ReadUntil(buf, until);
    if (n) read.insert(read.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    return n;
  }
  base::Error Write(std::span<const std::uint8_t> data) override { return port_->Write(data); }
  base::Error ResetInputBuffer() override { return port_->ResetInputBuffer(); }
  base::Error ResetOutputBuffer() override { return port_->ResetOutputBuffer(); }
  base::Error Close() override { return port_->Close(); }
  std::vector<std::uint8_t> read;

 private:
  std::shared_ptr<ota::Port> port_;
};

template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

void answers() {
  devsim::Module module({.mode = devsim::Mode::Download});
  auto port = module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  if (!port) throw std::runtime_error(port.error().message());
  // Input: command index (opcode - 1), largest read, the parameter, then the answer.
  auto record = [&](const std::string& name, std::uint8_t opcode, std::uint8_t largest, std::uint16_t parameter,
                    auto run) {
    RecordingPort recording(*port);
    if (base::Error err = run(recording)) std::fprintf(stderr, "%s: %s\n", name.c_str(), err.message().c_str());
    std::vector<std::uint8_t> input{static_cast<std::uint8_t>(opcode - 1), largest,
                                    static_cast<std::uint8_t>(parameter >> 8), static_cast<std::uint8_t>(parameter)};
    input.insert(input.end(), recording.read.begin(), recording.read.end());
    seed("protocol", name, input);
  };
  const std::vector<std::uint8_t> chunk(16, 0xA5);
  // In the order a scan and an update send them, so that the module answers each as it would.
  record("system-info-0", ota::ReadSystemInfoOpCode, 3, 0,
         [](ota::Port& p) { return errorOf(ota::ReadSystemInfo(p, 1, 0)); });
  record("system-info-3", ota::ReadSystemInfoOpCode, 0, 3,
         [](ota::Port& p) { return errorOf(ota::ReadSystemInfo(p, 1, 3)); });
  record("set-update-info", ota::SetUpdateOpCode, 0, 0,
         [](ota::Port& p) { return errorOf(ota::SetUpdate(p, 1, 0xFF, 0, 0, 0, 256, 1)); });
  record("read-info-block", ota::ReadOpCode, 0, 128, [](ota::Port& p) { return errorOf(ota::ReadData(p, 1, 0, 128)); });
  record("set-update", ota::SetUpdateOpCode, 0, 0, [&](ota::Port& p) {
    return errorOf(
        ota::SetUpdate(p, 1, 4, 65801, static_cast<std::uint32_t>(chunk.size()), base::Crc32(chunk), 256, 1));
  });
  record("wipe", ota::WipeOpCode, 5, 0, [](ota::Port& p) { return ota::Wipe(p, 1, 4); });
  record("write-data", ota::WriteOpCode, 0, 15, [&](ota::Port& p) { return ota::WriteData(p, 1, 0, chunk); });
  record("end-update", ota::EndUpdateOpCode, 7, 0, [](ota::Port& p) { return ota::EndUpdate(p, 1); });
  record("ext-crc", ota::ReadExtStorageCRC32OpCode, 0, 256,
         [](ota::Port& p) { return errorOf(ota::ReadExtStorageCRC32(p, 1, 256)); });
  record("active-update", ota::ActiveUpdateOpCode, 0, 0, [](ota::Port& p) { return ota::ActiveUpdate(p, 1); });
}

void images() {
  using namespace factoryLib;
  FactoryLib lib;
  lib.Header = {'s', 'l', 'i', 'b'};
  lib.Version = 65801;
  lib.Name = "seed library";
  lib.PresetNum = 2;
  lib.DrummPresetNum = 2;
  lib.Presets.emplace();
  FactoryPreset rock{"ROCK", 1, 0, 2, 0.5f, -3.0f, std::vector<Region>(2)};
  (*rock.Regions)[0].HiKey = 127;
  (*rock.Regions)[1].AmpEnv.Release = 0.25f;
  lib.Presets->push_back(rock);
  lib.Presets->push_back({"EMPTY", 2, 0, 0, 0, 0, std::nullopt});
  lib.DrumInstNum = 1;
  lib.Insts = std::vector<Inst>{{"Rock-01", 0, 1, 60, 0}};
  lib.DrumSampleNum = 1;
  lib.Samples = std::vector<Sample>{{1, 22050, 0, 127, 0, 127, 0, 0x10000, 0x10400, 0, 0x10400, 0, 0, 60}};
  const auto image = EncodeImage(lib);
  seed("image", "two-presets", image);
  seed("image", "header-only", std::span(image).first(headerRecordSize));
  seed("image", "cut-in-region", std::span(image).first(headerRecordSize + presetRecordSize + 100));
}

void packages() {
  auto image = [](std::size_t n, unsigned seedValue, std::uint32_t version) {
    const std::string bytes = Pattern(n, seedValue);
    return fw::Image{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), version};
  };
  const fw::FirmwareImages images{image(300, 1, 65794), image(200, 2, 65794), image(100, 3, 65793), image(64, 4, 65793),
                                  image(128, 5, 65793)};
  for (bool deflate : {true, false}) {
    auto zip = fw::MakeZip(fw::ImageEntries(images), deflate);
    if (!zip) throw std::runtime_error(zip.error().message());
    seed("package", deflate ? "images-deflated" : "images-stored", *zip);
  }
  auto folders = fw::MakeZip({{"tarvo/", {}}, {"tarvo/tarvoFw.bin", {1, 2, 3}}, {"tarvoFw.bin", {4}}});
  if (!folders) throw std::runtime_error(folders.error().message());
  seed("package", "folder", *folders);
}

void archives() {
  const fs::path work = fs::temp_directory_path() / "quillon-fuzz-seeds";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path back = fs::current_path();
  fs::current_path(work);
  auto file = [](const char* path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  factoryLib::WaveLib wave = waveLibrary();
  file("waveLib.json", json(wave, true));
  file("waveLibData", Pattern(wave.Size, 9));
  file("slib.json", json(soundLibrary()));
  auto write = [&](const std::string& name) {
    const quillon::Notice n = quillon::exportLibrary((work / "out.wlib").string());
    if (n.kind != quillon::Notice::Kind::Information) throw std::runtime_error(n.text);
    std::ifstream in(work / "out.wlib", std::ios::binary);
    seed("archive", name, std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  };
  write("exported");
  file("waveLib.json", "{\"Size\":0}");
  file("waveLibData", "");
  file("slib.json", "null");
  write("exported-empty");
  fs::current_path(back);
  fs::remove_all(work);
  // Entries an export never writes: a name that is not plain, another file, a folder.
  auto odd = fw::MakeZip({{"signature.sha256", {'x'}},
                          {"../slib.json", {'{', '}'}},
                          {"notes.txt", {'h', 'i'}},
                          {"sub/", {}},
                          {"slib.json", {'{', '}'}}});
  if (!odd) throw std::runtime_error(odd.error().message());
  seed("archive", "odd-names", *odd);
  // The entries alone, which the target zips itself.
  const std::string index = json(wave);
  seed("archive", "entries",
       std::string(1, '\0') + "waveLib.json" + '\0' + index + '\0' + "waveLibData" + '\0' +
           std::string(wave.Size, 'U') + '\0' + "slib.json" + '\0' + json(soundLibrary()));
  seed("archive", "entries-short-data",
       std::string(1, '\0') + "waveLib.json" + '\0' + index + '\0' + "waveLibData" + '\0' + "abc");
}

void paths() {
  for (const char* path :
       {"/", "/index.html", "/assets/app.js", "/assets/deep/", "/out/secret", "/up/www2/secret", "/sibling/secret",
        "/secret.txt", "/loop", "/inside/deep/x.css", "/app.js", "/%2e%2e/outside/secret", "/assets/..%2f..%2foutside",
        "/a%00b", "/c:/x", "//./assets//app.js"}) {
    std::string name;
    for (const char* p = path; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    seed("static_path", "path" + name, path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS_FOLDER\n");
    return 2;
  }
  corpus = fs::absolute(argv[1]);
  (void)base::LogToFile("/dev/null");
  envelopes();
  records();
  base64();
  wavs();
  answers();
  images();
  packages();
  archives();
  paths();
  return 0;
}
