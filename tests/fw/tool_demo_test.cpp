// The two makers of packages beside the tests': the fwpack tool a deployment runs, and the demo
// firmware server that --demo starts.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/file.hpp"
#include "devsim/module.hpp"
#include "fw/firmware.hpp"
#include "fw/package.hpp"
#include "fw/packmaker.hpp"
#include "quillon/demo.hpp"
#include "support/errors.hpp"
#include "support/file_faults.hpp"
#include "support/firmware.hpp"
#include "support/process.hpp"
#include "support/records.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ErrorText;
using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

namespace {

class FwTools : public testsupport::FreshProcessTest {
 protected:
  FwTools() : FreshProcessTest("fwtools") {}
  void TearDown() override {
    fw::SetFirmwareServer("");
    fw::aes256Key.clear();
    FreshProcessTest::TearDown();
  }

  // Image files in the working folder and the arguments that name them.
  std::vector<std::string> imageArgs(const fw::FirmwareImages& images) {
    const fw::Image* list[] = {&images.fw, &images.slib, &images.mlib, &images.exSlib, &images.exSdata};
    const char* names[] = {"fw", "slib", "mlib", "exslib", "exsdata"};
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) {
      const std::string path = dir_.path() + "/" + names[i] + ".bin";
      base::WriteFileAtomic(path, std::string(list[i]->bytes.begin(), list[i]->bytes.end()));
      args.insert(args.end(), {std::string("--") + names[i], path, std::string("--") + names[i] + "-version",
                               std::to_string(list[i]->version)});
    }
    return args;
  }
  std::unique_ptr<testsupport::Child> fwpack(std::vector<std::string> args) {
    return std::make_unique<testsupport::Child>(FWPACK_BIN, args, dir_.path());
  }
};

TEST_F(FwTools, FwpackMakesAPackageThatTheCheckReadsWithItsRecord) {
  const auto images = testsupport::SmallFirmwareImages(5);
  auto args = imageArgs(images);
  args.insert(args.end(), {"--build", "12", "--out", dir_.path() + "/fws/tarvo"});
  *(std::find(args.begin(), args.end(), "--fw-version") + 1) = "1.3.7";  // major.minor.patch
  fw::aes256Key = testsupport::TestFirmwareKey();                        // also the child's QUILLON_FW_KEY
  auto child = fwpack(args);
  ASSERT_EQ(child->Wait(20000ms), 0) << child->Stderr();

  // Stored where a download puts it, the package is what the check loads in local mode.
  ASSERT_FALSE(fw::CheckPackage()) << log();
  const fw::RemoteVersion v = fw::RemoteVer.Get();
  EXPECT_EQ(v.Model, "TARVO");
  EXPECT_EQ(v.Build, 12u);
  EXPECT_EQ(v.FwVer, 0x00010307u);
  EXPECT_EQ(v.SlibVer, images.slib.version);
  EXPECT_EQ(v.ExSdataVer, images.exSdata.version);
  EXPECT_EQ(v.FwCrc32, base::Crc32(std::span<const std::uint8_t>(images.fw.bytes)));
  EXPECT_EQ(v.ExSdataCrc32, base::Crc32(std::span<const std::uint8_t>(images.exSdata.bytes)));
  auto enc = base::ReadFile("fws/tarvo/tarvoFw.enc").value();
  EXPECT_EQ(v.FwPackMd5, fw::Md5Hex(std::span(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size())));
  EXPECT_EQ(std::vector<std::uint8_t>(fw::MlibBuffer.begin(), fw::MlibBuffer.end()), images.mlib.bytes);
}

TEST_F(FwTools, FwpackTakesItsKeyFromAFileAndNeverShowsAWrongOne) {
  const auto images = testsupport::SmallFirmwareImages();
  auto args = imageArgs(images);
  args.insert(args.end(), {"--build", "1", "--out", dir_.path() + "/out"});
  const std::string keyFile = dir_.path() + "/fw.key";
  {
    SCOPED_TRACE("a new key");
    auto with = args;
    with.insert(with.end(), {"--key-file", keyFile, "--new-key"});
    auto child = fwpack(with);
    ASSERT_EQ(child->Wait(20000ms), 0) << child->Stderr();
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms(0600));
    std::string key = base::ReadFile(keyFile).value();
    key.pop_back();
    fw::aes256Key = key;
    EXPECT_TRUE(fw::DecryptZipFile(dir_.path() + "/out/tarvoFw.enc"));
    // A second --new-key would lose the key a deployment already published under.
    auto again = fwpack(with);
    EXPECT_EQ(again->Wait(20000ms), 1);
    EXPECT_EQ(base::ReadFile(keyFile).value(), key + "\n");
  }
  {
    SCOPED_TRACE("a key file with a wrong key");
    const std::string wrong = "zz" + std::string(62, '7');
    base::WriteFileAtomic(keyFile, wrong + "\n");
    auto with = args;
    with.insert(with.end(), {"--key-file", keyFile});
    auto child = fwpack(with);
    EXPECT_EQ(child->Wait(20000ms), 1);
    EXPECT_NE(child->Stderr().find("error decoding AES key: character 1 is not a hexadecimal digit"), std::string::npos)
        << child->Stderr();
    EXPECT_EQ(child->Stderr().find(wrong.substr(2, 20)), std::string::npos);
  }
}

TEST_F(FwTools, TheDemoServerPublishesNewerImagesUnderAKeyKeptInTheWorkingFolder) {
  auto port = quillon::StartDemoFirmwareServer();
  ASSERT_TRUE(port) << ErrorText(port);
  EXPECT_EQ(fw::remoteVersionURL.at("TARVO"), "http://127.0.0.1:" + std::to_string(*port) + "/tarvoFw.json");
  EXPECT_EQ(fs::status(quillon::kDemoKeyFile).permissions() & fs::perms::all, fs::perms(0600));
  const std::string key = fw::aes256Key;

  ASSERT_FALSE(fw::CheckPackage()) << log();
  const fw::RemoteVersion v = fw::RemoteVer.Get();
  // Newer than every image the demo module holds from the factory.
  const devsim::Module module;
  EXPECT_GT(v.FwVer, module.Record(devsim::FileFw).version);
  EXPECT_GT(v.SlibVer, module.Record(devsim::FileSlib).version);
  EXPECT_GT(v.MlibVer, module.Record(devsim::FileMlib).version);
  EXPECT_GT(v.ExSlibVer, module.Record(devsim::FileExSlib).version);
  EXPECT_GT(v.ExSdataVer, module.Record(devsim::FileExSdata).version);
  // The module checks these at the end of each update.
  EXPECT_EQ(v.FwCrc32, base::Crc32(fw::FwBuffer));
  EXPECT_EQ(v.SlibCrc32, base::Crc32(fw::SlibBuffer));
  EXPECT_EQ(v.MlibCrc32, base::Crc32(fw::MlibBuffer));
  EXPECT_EQ(v.ExSlibCrc32, base::Crc32(fw::ExSlibBuffer));
  EXPECT_EQ(v.ExSdataCrc32, base::Crc32(fw::ExSdataBuffer));
  ASSERT_FALSE(fw::ExSdataBuffer.empty());
  EXPECT_EQ(fw::ExSdataBuffer.size() % devsim::BlockSize, 0u);

  // The next run of the folder: the same key, the same package, nothing downloaded.
  testsupport::resetProcessRecords();
  ASSERT_TRUE(quillon::StartDemoFirmwareServer());
  EXPECT_EQ(fw::aes256Key, key);
  ASSERT_FALSE(fw::CheckPackage()) << log();
  auto m = logMessages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Downloading firmware..."), 1) << log();
  EXPECT_EQ(fw::RemoteVer.Get(), v);

  // Another folder gets a key of its own.
  {
    const testsupport::TempDir other("fwtools-other");
    EXPECT_NE(quillon::DemoFirmwareKey(other / ".demoFwKey").value(), key);
  }
  // A damaged key file is replaced.
  base::WriteFileAtomic(quillon::kDemoKeyFile, "not a key\n");
  auto fresh = quillon::DemoFirmwareKey();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fw::DecodePackageKey(*fresh));
  EXPECT_EQ(base::ReadFile(quillon::kDemoKeyFile).value(), *fresh + "\n");
}

// Writing a new key over a damaged one, failed or stopped at each of the file layer's calls: the
// key file is the old text or the returned key, a failure says so, and the next run leaves
// nothing beside it.
TEST_F(FwTools, TheDemoKeyWrittenFailedOrStoppedAtEachCallIsWholeOrOld) {
  const std::string damaged = "not a key\n";
  auto entries = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_FALSE(base::WriteFileAtomic(quillon::kDemoKeyFile, damaged));
  const std::vector<std::string> before = entries();
  // What a run killed between the temporary key and its rename left.
  ASSERT_FALSE(base::WriteFileAtomic("..demoFwKey.tmp-Ab12Cd", "half"));
  ASSERT_TRUE(quillon::DemoFirmwareKey());
  EXPECT_EQ(entries(), before);
  ASSERT_FALSE(base::WriteFileAtomic(quillon::kDemoKeyFile, damaged));
  long calls = 0;
  {
    testsupport::FileFaults count;
    ASSERT_TRUE(quillon::DemoFirmwareKey());
    calls = count.calls();
  }
  int failed = 0;
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
    ASSERT_FALSE(base::WriteFileAtomic(quillon::kDemoKeyFile, damaged));
    base::Result<std::string> key;
    {
      testsupport::FileFaults faults(fault);
      key = quillon::DemoFirmwareKey();
    }
    const std::string now = base::ReadFile(quillon::kDemoKeyFile).value();
    if (!fault.crash) {
      if (key) {
        EXPECT_EQ(now, *key + "\n");
      } else {
        ++failed;
        EXPECT_TRUE(ErrorText(key).starts_with("demo firmware key: ")) << ErrorText(key);
        EXPECT_TRUE(ErrorText(key).ends_with(": Input/output error")) << ErrorText(key);
      }
    }
    EXPECT_TRUE(now == damaged || fw::DecodePackageKey(now.substr(0, now.size() - 1))) << now;
    // The next run: a whole key, and nothing left beside it.
    auto next = quillon::DemoFirmwareKey();
    ASSERT_TRUE(next) << ErrorText(next);
    EXPECT_EQ(base::ReadFile(quillon::kDemoKeyFile).value(), *next + "\n");
    EXPECT_EQ(entries(), before);
  }));
  EXPECT_GT(failed, 0);
}

}  // namespace
