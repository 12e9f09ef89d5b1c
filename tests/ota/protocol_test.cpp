#include "ota/protocol.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_serial.hpp"
#include "ota/device.hpp"
#include "ota/porterror.hpp"
#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using otatest::Bytes;
using otatest::frame;
using otatest::frameWith;
using testsupport::Be32;
using testsupport::BytesOf;
using testsupport::Cat;
using testsupport::ErrorText;
using testsupport::Hex;
using testsupport::ToHex;
using testsupport::Eventually;
using ::testing::ElementsAre;
using ::testing::Contains;

namespace {

// The same frame with its two CRC bytes in the wrong order.
Bytes swappedCRC(Bytes f) {
  std::swap(f[f.size() - 1], f[f.size() - 2]);
  return f;
}

// A port opened on a scripted line.
class Protocol : public ::testing::Test {
 protected:
  Protocol() : line_(driver_.line("/dev/ttyACM0")) { port_ = std::move(driver_.Open("/dev/ttyACM0", 115200).value()); }

  // The calls the command made, with the written bytes left out.
  std::vector<std::string> callKinds() const {
    std::vector<std::string> kinds;
    for (const std::string& c : line_->Calls()) kinds.push_back(c.starts_with("write ") ? "write" : c);
    return kinds;
  }

  otatest::FakeDriver driver_;
  std::shared_ptr<otatest::Line> line_;
  std::shared_ptr<ota::Port> port_;
  otatest::LogCapture log_;
};

TEST(CRC16, CheckValuesAndTable) {
  EXPECT_EQ(ota::CalculateCRC16({}), 0xFFFF);
  EXPECT_EQ(ota::CalculateCRC16(BytesOf("abc")), 0x5749);
  EXPECT_EQ(ota::CalculateCRC16(BytesOf("123456789")), 0x4B37);
  EXPECT_EQ(ota::mbTable[0], 0x0000);
  EXPECT_EQ(ota::mbTable[1], 0xC0C1);
  EXPECT_EQ(ota::mbTable[2], 0xC181);
  EXPECT_EQ(ota::mbTable[255], 0x4040);
  EXPECT_EQ(ota::HeaderValue, 23130);
}

TEST(CRC16, SentLowByteFirst) {
  // A body of "abc" in an empty head would hide the order; a whole request shows it.
  const Bytes req = ota::buildRequest(1, ota::EndUpdateOpCode, {});
  const std::uint16_t crc = ota::CalculateCRC16(std::span(req).first(8));
  EXPECT_EQ(req[8], crc & 0xFF);
  EXPECT_EQ(req[9], crc >> 8);
}

// Each command's request byte for byte, and what it does to the port before and after writing.
struct RequestCase {
  const char* name;
  std::function<std::string(ota::Port&)> run;  // the command's error text
  Bytes reply;
  const char* request;
  std::vector<std::string> calls;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Requests : public Protocol, public ::testing::WithParamInterface<RequestCase> {};

const std::vector<std::string> kPrepared = {"timeout 200", "reset input", "reset output", "write"};

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, Requests,
    ::testing::Values(
        RequestCase{"ActiveUpdate",
                    [](ota::Port& p) { return ErrorText(ota::ActiveUpdate(p, 1)); },
                    frame(1, 0x05, {}),
                    "5A 5A 01 05 00 00 00 00 F2 9C",
                    {"write"}},
        RequestCase{"EndUpdate",
                    [](ota::Port& p) { return ErrorText(ota::EndUpdate(p, 1)); },
                    frame(1, 0x04, {}),
                    "5A 5A 01 04 00 00 00 00 CF 5C",
                    {"write"}},
        RequestCase{"Reboot",
                    [](ota::Port& p) { return ErrorText(ota::Reboot(p, 1)); },
                    frame(1, 0x08, {}),
                    "5A 5A 01 08 00 00 00 00 DF 5D",
                    {"write"}},
        RequestCase{"ReadSystemInfo",
                    [](ota::Port& p) { return ErrorText(ota::ReadSystemInfo(p, 1, 0)); },
                    frame(1, 0x07, Bytes(8, 0)),
                    "5A 5A 01 07 00 00 00 04 00 00 00 00 1A 36",
                    {"write"}},
        RequestCase{"ReadExtStorageCRC32",
                    [](ota::Port& p) { return ErrorText(ota::ReadExtStorageCRC32(p, 1, 256)); },
                    frame(1, 0x09, Bytes(4, 0)),
                    "5A 5A 01 09 00 00 00 04 00 00 01 00 57 C6",
                    {"write"}},
        RequestCase{"ReadData", [](ota::Port& p) { return ErrorText(ota::ReadData(p, 1, 0, 128)); },
                    frame(1, 0x01, Cat({Be32(0), Be32(128), Bytes(128, 0xEE)})),
                    "5A 5A 01 01 00 00 00 08 00 00 00 00 00 00 00 80 BA 70", kPrepared},
        RequestCase{"WriteData", [](ota::Port& p) { return ErrorText(ota::WriteData(p, 1, 0x100, BytesOf("abc"))); },
                    frame(1, 0x02, Cat({Be32(0x100), Be32(3)})),
                    "5A 5A 01 02 00 00 00 0B 00 00 01 00 00 00 00 03 61 62 63 5C 53 00 00", kPrepared},
        RequestCase{
            "SetUpdate",
            [](ota::Port& p) { return ErrorText(ota::SetUpdate(p, 1, 0x04, 0x00010203, 0x1000, 0xCAFEBABE, 256, 1)); },
            frame(1, 0x03, Cat({{0x80, 0x04}, Be32(0x00010203), Be32(0x1000), Be32(0xCAFEBABE), Be32(256)})),
            "5A 5A 01 03 00 00 00 12 01 04 00 01 02 03 00 00 10 00 CA FE BA BE 00 00 01 00 58 0C", kPrepared},
        RequestCase{"Wipe",
                    [](ota::Port& p) { return ErrorText(ota::Wipe(p, 1, 6)); },
                    frame(1, 0x06, {0x06}),
                    "5A 5A 01 06 00 00 00 01 06 9C 24 00",
                    {"timeout 60000", "reset input", "reset output", "write", "reset input", "reset output"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Requests, ExactBytesAndPortHandling) {
  const RequestCase& c = GetParam();
  line_->QueueReply(c.reply);
  EXPECT_EQ(c.run(*port_), "");
  ASSERT_EQ(line_->Writes().size(), 1u);
  EXPECT_EQ(ToHex(line_->Writes()[0]), c.request);
  EXPECT_EQ(callKinds(), c.calls);
  EXPECT_EQ(line_->Pending(), 0u) << "the whole response is read";
}

// The checks of a response head and CRC come in a fixed order; the first that fails is reported
// and nothing after it is read.
struct HeadCase {
  const char* name;
  Bytes reply;
  const char* error;
  std::size_t leftUnread;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ResponseHead : public Protocol, public ::testing::WithParamInterface<HeadCase> {};

const Bytes kGoodWriteReply = frame(1, 0x02, Cat({Be32(0x100), Be32(3)}));

INSTANTIATE_TEST_SUITE_P(
    InOrder, ResponseHead,
    ::testing::Values(HeadCase{"BadHeader", Hex("12 34 01 02 00 00 00 08"), "invalid response header: 0x1234", 6},
                      HeadCase{"AddressBeforeOpcode", Hex("5A 5A 02 07 00 00 00 08"),
                               "device address mismatch: expected 0x01, got 0x02", 4},
                      HeadCase{"Opcode", Hex("5A 5A 01 03 00 00 00 08"), "opcode mismatch: expected 0x02, got 0x03", 4},
                      HeadCase{"SwappedCRC", swappedCRC(kGoodWriteReply), "", 0},
                      HeadCase{"PackLengthNine", frameWith(1, 0x02, 9, Cat({Be32(0x100), Be32(3), {0}})),
                               "invalid response packet length: expected 8, got 9", 11},
                      HeadCase{"StartAddress", frame(1, 0x02, Cat({Be32(0x200), Be32(3)})),
                               "start address mismatch: expected 0x00000100, got 0x00000200", 2},
                      HeadCase{"Length", frame(1, 0x02, Cat({Be32(0x100), Be32(4)})),
                               "data length mismatch: expected 3, got 4", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ResponseHead, FirstFailingCheckEndsTheCommand) {
  const HeadCase& c = GetParam();
  line_->QueueReply(c.reply);
  base::Error err = ota::WriteData(*port_, 1, 0x100, BytesOf("abc"));
  if (std::string(c.name) == "SwappedCRC") {
    const std::uint16_t crc = ota::CalculateCRC16(std::span(kGoodWriteReply).first(16));
    const std::uint16_t swapped = static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
    ASSERT_NE(crc, swapped);
    EXPECT_EQ(err.message(), fmt::format("CRC mismatch: received 0x{:04X}, calculated 0x{:04X}", swapped, crc));
  } else {
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_EQ(line_->Pending(), c.leftUnread);
}

// A port error while a field is read ends the command with that field's message around it.
TEST_F(Protocol, PortErrorsAreWrappedInTheFieldBeingRead) {
  struct Case {
    Bytes partial;
    const char* error;
  };
  const base::Error removed = ota::PortError(ota::PortErrorCode::OsError, "Input/output error");
  for (const Case& c : {
           Case{{}, "failed to read response header: Other error: Input/output error"},
           Case{Hex("5A 5A"), "failed to read response address and opcode: Other error: Input/output error"},
           Case{Hex("5A 5A 01 02 00 00"), "failed to read response packet length: Other error: Input/output error"},
           Case{Bytes(kGoodWriteReply.begin(), kGoodWriteReply.end() - 2),
                "failed to read response CRC: Other error: Input/output error"},
       }) {
    otatest::FakeDriver driver;
    auto line = driver.line("COM3");
    auto port = std::static_pointer_cast<otatest::FakePort>(driver.Open("COM3", 115200).value());
    line->QueueReply(c.partial);
    auto done = std::async(std::launch::async, [&] { return ota::WriteData(*port, 1, 0x100, BytesOf("abc")); });
    // The device falls silent: reads time out empty and are repeated, the command keeps waiting.
    ASSERT_TRUE(Eventually([&] { return line->EmptyReads() >= 2; }, 5000ms));
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
    port->Fail(removed);
    EXPECT_EQ(done.get().message(), c.error);
  }
}

TEST_F(Protocol, ErrorWrapsThePortError) {
  const base::Error removed = ota::PortError(ota::PortErrorCode::OsError, "Input/output error");
  std::static_pointer_cast<otatest::FakePort>(port_)->Fail(removed);
  auto r = ota::ReadSystemInfo(*port_, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read response: Other error: Input/output error");
  EXPECT_TRUE(r.error().is(removed));
}

TEST_F(Protocol, SendFailuresNameTheCommand) {
  ASSERT_FALSE(port_->Close());
  const std::string closed = ": Port has been closed";
  EXPECT_EQ(ErrorText(ota::ReadData(*port_, 1, 0, 8)), "failed to send read command" + closed);
  EXPECT_EQ(ErrorText(ota::WriteData(*port_, 1, 0, BytesOf("x"))), "failed to send write command" + closed);
  EXPECT_EQ(ErrorText(ota::SetUpdate(*port_, 1, 0, 0, 0, 0, 256, 1)), "failed to send set update command" + closed);
  EXPECT_EQ(ErrorText(ota::EndUpdate(*port_, 1)), "failed to send end update command" + closed);
  EXPECT_EQ(ErrorText(ota::ActiveUpdate(*port_, 1)), "failed to send active update command" + closed);
  EXPECT_EQ(ErrorText(ota::Wipe(*port_, 1, 6)), "failed to send wipe command" + closed);
  EXPECT_EQ(ErrorText(ota::ReadSystemInfo(*port_, 1, 0)), "failed to send read system info command" + closed);
  EXPECT_EQ(ErrorText(ota::Reboot(*port_, 1)), "failed to send reboot command" + closed);
  EXPECT_EQ(ErrorText(ota::ReadExtStorageCRC32(*port_, 1, 0)),
            "failed to send read ext storage crc32 command" + closed);
}

TEST(DurationText, WrittenWithItsUnits) {
  struct Case {
    std::chrono::milliseconds d;
    const char* want;
  };
  for (const Case& c : {Case{0ms, "0ms"}, Case{850ms, "850ms"}, Case{1s, "1s"}, Case{1500ms, "1.5s"}, Case{10s, "10s"},
                        Case{63250ms, "1m3.25s"}, Case{200s, "3m20s"}, Case{1h, "1h0m0s"}}) {
    EXPECT_EQ(ota::durationText(c.d), c.want) << c.d.count();
  }
}

// The one wait for the whole default: a device that sends part of its answer and falls silent.
// An exchange its caller does not bound reads until ten seconds after it began, every read of it
// to the same moment. The port fails the read that waits, so that the test need not wait the ten
// seconds out; the text of a deadline missed is the Deadline's own.
TEST_F(Protocol, DefaultDeadlineIsTenSecondsAndSaysSo) {
  EXPECT_EQ(ota::ExchangeDeadline, 10s);
  const Bytes answer = frame(1, 0x07, Bytes(8));
  line_->QueueReply(Bytes(answer.begin(), answer.begin() + 5));
  const auto began = ota::Port::Clock::now();
  auto done = std::async(std::launch::async, [&] { return ota::ReadSystemInfo(*port_, 1, 0); });
  ASSERT_TRUE(Eventually([&] { return line_->BlockedReads() == 1; }, 5000ms)) << "no read waits for the rest";
  static_cast<otatest::FakePort&>(*port_).Fail(base::Error("unplugged"));
  const auto r = done.get();
  const auto ended = ota::Port::Clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read response: unplugged");
  const auto bounds = line_->ReadBounds();
  ASSERT_FALSE(bounds.empty());
  for (const auto& until : bounds) {
    EXPECT_EQ(until, bounds.front());
    EXPECT_GE(until, began + 10s);
    EXPECT_LE(until, ended + 10s);
  }
  EXPECT_EQ(ota::Deadline(ota::ExchangeDeadline).Missed().message(), "device did not answer within 10s");
  EXPECT_TRUE(ota::Deadline(ota::ExchangeDeadline).Missed().is(ota::ErrNoAnswer));
}

// A wipe reads with a 60 s port timeout; a shorter bound from its caller still ends it.
TEST_F(Protocol, ShortDeadlineCutsALongReadTimeout) {
  auto done = std::async(std::launch::async, [&] { return ota::Wipe(*port_, 1, 6, 150ms); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the wipe waits for its 60 s read timeout";
  EXPECT_EQ(done.get().message(), "failed to read response header: device did not answer within 150ms");
  EXPECT_THAT(line_->Calls(), Contains("timeout 60000"));
}

// A port whose device answers at once or never bounds every exchange, a caller's longer bound
// included.
TEST_F(Protocol, APortsPaceBoundsEveryExchange) {
  auto& fake = static_cast<otatest::FakePort&>(*port_);
  fake.SetPace({.answerWithin = 150ms, .checkPause = {}});  // no pause: nothing to wait for
  EXPECT_EQ(ota::Wipe(*port_, 1, 6, 60s).message(),
            "failed to read response header: device did not answer within 150ms");
  EXPECT_EQ(ota::ReadSystemInfo(*port_, 1, 0).error().message(),
            "failed to read response: device did not answer within 150ms");
  // A caller's shorter bound stays its own.
  EXPECT_EQ(ota::Reboot(*port_, 1, 20ms).message(), "failed to read response: device did not answer within 20ms");
  // The answer the device sends is still read.
  line_->QueueReply(frame(1, 0x04, {0x00}));
  EXPECT_FALSE(ota::EndUpdate(*port_, 1));
}

// Bytes that came before the deadline are read even when the deadline has passed meanwhile.
TEST_F(Protocol, AnswerAlreadyThereIsReadAfterTheDeadline) {
  line_->QueueReply(frame(1, 0x08, {}));
  EXPECT_FALSE(ota::Reboot(*port_, 1, 0ms));
}

TEST_F(Protocol, EmptyWriteDataWritesNothing) {
  EXPECT_EQ(ota::WriteData(*port_, 1, 0, {}).message(), "data cannot be empty");
  EXPECT_TRUE(line_->Calls().empty());
}

TEST_F(Protocol, FullWriteDataPacket) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  line_->QueueReply(frame(1, 0x02, Cat({Be32(0x1000), Be32(256)})));
  ASSERT_FALSE(ota::WriteData(*port_, 1, 0x1000, data));
  const Bytes sent = line_->Writes().at(0);
  ASSERT_EQ(sent.size(), 276u);
  EXPECT_EQ(ToHex(std::span(sent).first(16)), "5A 5A 01 02 00 00 01 08 00 00 10 00 00 00 01 00");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin() + 16));
  const std::uint16_t crc = ota::CalculateCRC16(std::span(sent).first(272));
  EXPECT_EQ(sent[272], crc & 0xFF);
  EXPECT_EQ(sent[273], crc >> 8);
  EXPECT_EQ(sent[274], 0);
  EXPECT_EQ(sent[275], 0);
}

TEST_F(Protocol, ReadDataReturnsTheDataAndLogsTheHead) {
  Bytes data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  line_->QueueReply(frame(1, 0x01, Cat({Be32(0x40), Be32(16), data})));
  auto got = ota::ReadData(*port_, 1, 0x40, 16);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
  auto messages = log_.Messages();
  EXPECT_THAT(messages, Contains("ReadData pack length:  24"));
  EXPECT_THAT(messages, Contains("ReadData response start address and length:  64 16"));
}

TEST_F(Protocol, ReadDataPackLengthBelowEightReadsNoFurther) {
  line_->QueueReply(frameWith(1, 0x01, 4, Cat({Be32(0), Be32(16)})));
  EXPECT_EQ(ErrorText(ota::ReadData(*port_, 1, 0, 16)), "invalid response pack length: expected at least 8, got 4");
  EXPECT_EQ(line_->Pending(), 10u);
}

TEST_F(Protocol, ReadDataStartAddressMismatch) {
  line_->QueueReply(frame(1, 0x01, Cat({Be32(0x80), Be32(4), Bytes(4)})));
  EXPECT_EQ(ErrorText(ota::ReadData(*port_, 1, 0x40, 4)),
            "start address mismatch: expected 0x00000040, got 0x00000080");
}

TEST_F(Protocol, ReadDataShortLengthStillWaitsForTheRequestedBytes) {
  // The device says 64 but the program reads the 128 it asked for before judging the length.
  const Bytes head = Cat({Hex("5A 5A 01 01"), Be32(72), Be32(0), Be32(64)});
  line_->QueueReply(Cat({head, Bytes(64, 0x11)}));
  auto pending = std::async(std::launch::async, [&] { return ota::ReadData(*port_, 1, 0, 128); });
  ASSERT_TRUE(Eventually([&] { return line_->BlockedReads() == 1 && line_->Pending() == 0; }, 5000ms));
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  line_->Feed(Bytes(64, 0x22));
  EXPECT_EQ(ErrorText(pending.get()), "data length mismatch: expected 128, got 64");
}

TEST_F(Protocol, SetUpdateReturnsTheStatusUnjudged) {
  for (std::uint8_t status : {ota::StatusSlaveResponseUpdateAvailable, ota::StatusSlaveResponseUpdateUnavailable,
                              ota::StatusMasterEnableSlaveUpdate}) {
    line_->QueueReply(frame(1, 0x03, Cat({{status, 0xFF}, Be32(0), Be32(0), Be32(0), Be32(256)})));
    auto got = ota::SetUpdate(*port_, 1, 0xFF, 0, 0, 0, 256, 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, status);
  }
}

TEST_F(Protocol, SetUpdateFileIdMismatch) {
  line_->QueueReply(frame(1, 0x03, Cat({{0x80, 0x02}, Be32(0), Be32(0), Be32(0), Be32(256)})));
  EXPECT_EQ(ErrorText(ota::SetUpdate(*port_, 1, 0x04, 0, 0, 0, 256, 1)), "fileID mismatch: expected 0x04, got 0x02");
}

TEST_F(Protocol, EndUpdateVerdicts) {
  struct Case {
    Bytes data;
    const char* error;
  };
  for (const Case& c : {Case{{}, ""}, Case{{0x00}, ""}, Case{{0x01}, "bad block"}, Case{{0x02, 0x01}, ""}}) {
    line_->QueueReply(frame(1, 0x04, c.data));
    EXPECT_EQ(ErrorText(ota::EndUpdate(*port_, 1)), c.error) << ToHex(c.data);
    EXPECT_EQ(line_->Pending(), 0u);
  }
  auto messages = log_.Messages();
  EXPECT_THAT(messages, Contains("EndUpdate"));
  EXPECT_THAT(messages, Contains("EndUpdate command sent 5a5a010400000000cf5c"));
  EXPECT_THAT(messages, Contains("EndUpdate response packet length 1"));
  EXPECT_THAT(messages, Contains("EndUpdate response data [1]"));
}

TEST_F(Protocol, EndUpdateCRCMismatchIsLoggedFirst) {
  line_->QueueReply(swappedCRC(frame(1, 0x04, {0x00})));
  base::Error err = ota::EndUpdate(*port_, 1);
  EXPECT_THAT(err.message(), ::testing::StartsWith("CRC mismatch: received 0x"));
  EXPECT_THAT(log_.Messages(), Contains(::testing::StartsWith("EndUpdate CRC mismatch ")));
}

TEST_F(Protocol, ReadSystemInfoValueIsLittleEndian) {
  line_->QueueReply(frame(1, 0x07, Hex("FF FF FF FF 01 00 00 00")));
  EXPECT_EQ(ota::ReadSystemInfo(*port_, 1, 0).value_or(0), 1u);
  line_->QueueReply(frame(1, 0x07, Hex("00 00 00 00 01 02 03 04")));
  EXPECT_EQ(ota::ReadSystemInfo(*port_, 1, 2).value_or(0), 0x04030201u);
  line_->QueueReply(swappedCRC(frame(1, 0x07, Hex("00 00 00 00 01 02 03 04"))));
  EXPECT_THAT(ErrorText(ota::ReadSystemInfo(*port_, 1, 2)), ::testing::StartsWith("CRC mismatch: received 0x"));
}

TEST_F(Protocol, ReadExtStorageCRC32IsBigEndian) {
  line_->QueueReply(frame(1, 0x09, Hex("00 00 00 01")));
  EXPECT_EQ(ota::ReadExtStorageCRC32(*port_, 1, 256).value_or(0), 1u);
  line_->QueueReply(frame(1, 0x09, Hex("DE AD BE EF")));
  EXPECT_EQ(ota::ReadExtStorageCRC32(*port_, 1, 0).value_or(0), 0xDEADBEEFu);
}

TEST_F(Protocol, OnePieceResponsesAreJudgedByTheirCRC) {
  line_->QueueReply(swappedCRC(frame(1, 0x05, {})));
  EXPECT_THAT(ErrorText(ota::ActiveUpdate(*port_, 1)), ::testing::StartsWith("CRC mismatch: received 0x"));
  line_->QueueReply(Hex("5A 5A 01 08 00 00 00 00 00 00"));
  EXPECT_THAT(ErrorText(ota::Reboot(*port_, 1)), "CRC mismatch: received 0x0000, calculated 0x5DDF");
  EXPECT_THAT(log_.Messages(), Contains("Reboot"));
  std::static_pointer_cast<otatest::FakePort>(port_)->Fail(base::Error("gone"));
  EXPECT_EQ(ErrorText(ota::ActiveUpdate(*port_, 1)), "Error reading active update response: gone");
}

TEST_F(Protocol, WipeComparesTheFileIdBeforeTheCRC) {
  // A correct CRC over the wrong identifier: the identifier decides.
  line_->QueueReply(frame(1, 0x06, {0x07}));
  EXPECT_EQ(ota::Wipe(*port_, 1, 6).message(), "fileID mismatch: expected 0x06, got 0x07");
  EXPECT_EQ(line_->Pending(), 2u) << "the CRC is not read";
  auto messages = log_.Messages();
  EXPECT_THAT(messages, Contains("Wipe command sent 5a5a010600000001069c2400"));
  EXPECT_THAT(messages, Contains("Wipe response header 5a5a"));
  EXPECT_THAT(messages, Contains("Wipe response fileID 07"));
}

TEST_F(Protocol, WipeDiscardsWhatArrivedBeforeItsAnswer) {
  // Left over from an earlier failed command: emptied before the request and again after it.
  line_->Feed(Hex("5A 5A 01 02 00"));
  line_->QueueReply(frame(1, 0x06, {0x04}));
  EXPECT_EQ(ota::Wipe(*port_, 1, 4).message(), "");
}

}  // namespace
