// The helpers of process.hpp that the Windows build's tests use.

#include <filesystem>
#include <random>
#include <string>

#include <windows.h>
// After windows.h, whose types they use.
#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/task.hpp"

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

// ---- task.hpp: the test program started again, running only the current test

namespace {

constexpr const wchar_t* kRole = L"QUILLON_TEST_TASK";
constexpr const wchar_t* kArg = L"QUILLON_TEST_TASK_ARG";

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

void RunIfTask(const char* role, TaskBody body) {
  if (environment(kRole) != role) return;
  body(environment(kArg));
  std::_Exit(1);
}

KillableTask::KillableTask(const char* role, TaskBody, const std::string& arg) {
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring command =
      L"\"" + exe + L"\" --gtest_filter=" + wide(std::string(test->test_suite_name()) + "." + test->name());
  // The copy finds its part in its environment, and says nothing.
  ::SetEnvironmentVariableW(kRole, wide(role).c_str());
  ::SetEnvironmentVariableW(kArg, wide(arg).c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
  }
  ::SetEnvironmentVariableW(kRole, nullptr);
  ::SetEnvironmentVariableW(kArg, nullptr);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

KillableTask::~KillableTask() { (void)Kill(); }

bool KillableTask::Started() const { return process_ != nullptr; }

bool KillableTask::Kill() {
  if (process_ == nullptr) return false;
  HANDLE process = static_cast<HANDLE>(process_);
  process_ = nullptr;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::TerminateProcess(process, 137);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  return running;
}

}  // namespace testsupport
