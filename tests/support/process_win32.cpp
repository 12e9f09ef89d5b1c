// The helpers of process.hpp that the Windows build's tests use.

#include <filesystem>
#include <random>
#include <string>

#include <windows.h>
// After windows.h, whose types they use.
#include <psapi.h>
#include <tlhelp32.h>

#include "support/process.hpp"

namespace testsupport {

std::string MakeTempDir(const std::string& tag) {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  std::mt19937 pick(entropy() ^ ::GetCurrentProcessId());
  // Forward slashes, as the tests join names to it with "/"; Windows takes either.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::string name = "quillon-" + tag + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return (base / name).generic_string();
    if (ec) std::abort();
  }
}

std::size_t OwnOpenFiles() {
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? handles : 0;
}

std::size_t OwnThreads() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

long ProcStatusKiB(pid_t pid, const std::string& field) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL got = ::GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  if (!got) return -1;
  // The working set is what Linux calls the resident set; its peak, the high-water mark.
  if (field == "VmHWM:") return static_cast<long>(counters.PeakWorkingSetSize / 1024);
  if (field == "VmRSS:") return static_cast<long>(counters.WorkingSetSize / 1024);
  return -1;
}

}  // namespace testsupport
