// Figures for the command path: decoding an envelope, and a command's round trip over
// loopback through the real service. Compare runs of the same build; nothing is asserted.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/command.hpp"
#include "service/service.hpp"
#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace {

// A "waveImport" of a 20,000,000-byte WAV file is about this large.
constexpr std::size_t kLargePayload = 27'000'000;

std::string envelope(std::size_t payloadBytes) {
  return R"({"command":"waveImport","payload":")" + std::string(payloadBytes, 'Q') + "\"}";
}

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string message = envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    service::Command cmd;
    base::Error err = base::json::DecodeOver(message, cmd);
    benchmark::DoNotOptimize(cmd.payload.data());
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(0)->Arg(kLargePayload)->Unit(benchmark::kMicrosecond);

void BM_EncodeEnvelope(benchmark::State& state) {
  const service::Command cmd{"getWaveFile", std::string(static_cast<std::size_t>(state.range(0)), 'Q')};
  for (auto _ : state) {
    auto text = base::json::Encode(cmd);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.payload.size()));
}
BENCHMARK(BM_EncodeEnvelope)->Arg(kLargePayload)->Unit(benchmark::kMicrosecond);

// The service on a free loopback port for the rest of the run.
std::uint16_t servicePort() {
  static std::uint16_t port = [] {
    (void)base::LogToFile(testsupport::MakeTempDir("bench") + "/log");
    auto* server = new service::HttpServer(service::serviceRouter());
    if (server->Listen(":0")) std::abort();
    std::thread([server] { (void)server->Serve(); }).detach();
    return server->port();
  }();
  return port;
}

// Send one command, wait for its reply (the unknown-command answer: decode, dispatch, reply).
void BM_RoundTrip(benchmark::State& state) {
  auto client = testsupport::WsClient::Connect(servicePort());
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  const std::string message = envelope(static_cast<std::size_t>(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)client->Send(message);
    auto reply = client->Recv();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_RoundTrip)->Arg(kLargePayload)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
