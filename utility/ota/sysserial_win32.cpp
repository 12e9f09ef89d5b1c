// The real ports on Windows, through the communications API: \\.\COMn opened for overlapped-free
// blocking I/O, 8N1 with DTR and RTS on, read waits bounded by the port's time-outs, and the
// port list from the registry's SERIALCOMM key (every port the system's drivers announce).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "ota/porterror.hpp"
#include "ota/serial.hpp"
#include "ota/sysport.hpp"

namespace ota {
namespace {

// The system's words for the last failure of this thread, kept for PortFailure, which takes
// them; a failure that left none (a stand-in's) is worded by its errno.
thread_local std::string lastText;

std::string narrow(const wchar_t* text, int length) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::string messageOf(DWORD error) {
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(buf, static_cast<int>(n)) : "error " + std::to_string(error);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// The errno that the error words of porterror.cpp are chosen by.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    // A port is exclusive: another program holding it is the usual reason for a refusal.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTTY;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE: return ENXIO;
    default: return EIO;
  }
}

// Records the failure of the last system call and gives kPortFailed.
int failed() {
  const DWORD error = ::GetLastError();
  lastText = messageOf(error);
  errno = errnoOf(error);
  return kPortFailed;
}

int refused() {
  lastText.clear();
  return kPortBadArgument;
}

constexpr DWORD kMaxChunk = 1 << 20;

class CommCalls final : public PortCalls {
 public:
  explicit CommCalls(HANDLE h) : h_(h) {}
  ~CommCalls() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  // Returns as soon as a byte is there, or with nothing after `timeoutMs`: the time-outs'
  // documented form for "any byte, or the deadline" (MAXDWORD interval and multiplier).
  int ReadNext(void* buf, std::size_t count, unsigned timeoutMs) override {
    if (int r = setTimeouts(MAXDWORD, MAXDWORD, std::max<DWORD>(timeoutMs, 1)); r < 0) return r;
    return read(buf, count);
  }
  // What has arrived, at once.
  int ReadNow(void* buf, std::size_t count) override {
    if (int r = setTimeouts(MAXDWORD, 0, 0); r < 0) return r;
    return read(buf, count);
  }
  // Fails once the device is gone, which tells a pulled-out device from a quiet one.
  int InputWaiting() override {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(h_, &errors, &stat)) return failed();
    return static_cast<int>(std::min<DWORD>(stat.cbInQue, INT_MAX));
  }
  int Write(const void* buf, std::size_t count, unsigned timeoutMs) override {
    writeTimeout_ = std::max<DWORD>(timeoutMs, 1);
    if (int r = setTimeouts(readInterval_, readMultiplier_, readConstant_); r < 0) return r;
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, kMaxChunk));
    if (!::WriteFile(h_, buf, ask, &done, nullptr)) return failed();
    return static_cast<int>(done);
  }
  int Flush(bool input) override {
    if (!::PurgeComm(h_, input ? PURGE_RXCLEAR | PURGE_RXABORT : PURGE_TXCLEAR | PURGE_TXABORT)) return failed();
    return kPortOk;
  }
  int Close() override {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return failed();
    return kPortOk;
  }

 private:
  int read(void* buf, std::size_t count) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, kMaxChunk));
    if (!::ReadFile(h_, buf, ask, &got, nullptr)) return failed();
    return static_cast<int>(got);
  }
  // Only a change goes to the driver: each SetCommTimeouts is a call into it.
  int setTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    if (set_ && interval == readInterval_ && multiplier == readMultiplier_ && constant == readConstant_ &&
        writeTimeout_ == writeSet_) {
      return kPortOk;
    }
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = writeTimeout_;
    if (!::SetCommTimeouts(h_, &t)) return failed();
    set_ = true;
    readInterval_ = interval;
    readMultiplier_ = multiplier;
    readConstant_ = constant;
    writeSet_ = writeTimeout_;
    return kPortOk;
  }

  HANDLE h_;
  bool set_ = false;
  DWORD readInterval_ = MAXDWORD, readMultiplier_ = 0, readConstant_ = 0;
  DWORD writeTimeout_ = 20, writeSet_ = 0;
};

// "COM" and a number, in any case: the names the system gives its ports.
bool isPortName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  if (std::towupper(name[0]) != L'C' || std::towupper(name[1]) != L'O' || std::towupper(name[2]) != L'M') return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }) && name[3] != '0';
}

std::wstring wide(const std::string& text) {
  std::wstring out;
  for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

class CommDriver final : public SerialDriver {
 public:
  base::Result<std::vector<std::string>> ListPorts() override {
    HKEY key = nullptr;
    LSTATUS r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key);
    // The key is made when the first port driver starts: without it there is no port.
    if (r == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (r != ERROR_SUCCESS) {
      ::SetLastError(static_cast<DWORD>(r));
      return base::fail(PortFailure(PortOp::List, failed()));
    }
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      wchar_t value[256];
      wchar_t data[256];
      DWORD valueLength = 256, dataBytes = sizeof data, type = 0;
      r = ::RegEnumValueW(key, i, value, &valueLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r == ERROR_MORE_DATA) continue;  // no port's name is that long
      if (r != ERROR_SUCCESS) {
        ::RegCloseKey(key);
        ::SetLastError(static_cast<DWORD>(r));
        return base::fail(PortFailure(PortOp::List, failed()));
      }
      if (type != REG_SZ) continue;
      std::size_t length = dataBytes / sizeof(wchar_t);
      while (length > 0 && data[length - 1] == L'\0') --length;
      names.push_back(narrow(data, static_cast<int>(length)));
    }
    ::RegCloseKey(key);
    // In the order of their numbers, as a user counts them (COM2 before COM10).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
  }

  base::Result<std::shared_ptr<Port>> Open(const std::string& name, int baudRate) override {
    // The words of a refusal go by errno: start clean, as the Linux driver does.
    errno = 0;
    if (!isPortName(name)) return base::fail(PortFailure(PortOp::Open, refused()));
    if (baudRate <= 0) return base::fail(PortFailure(PortOp::SetSpeed, refused()));
    // The device namespace reaches every port, COM10 and above included.
    const std::wstring path = L"\\\\.\\" + wide(name);
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail(PortFailure(PortOp::Open, failed()));
    auto calls = std::make_unique<CommCalls>(h);  // closes the handle on any failure below
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) return base::fail(PortFailure(PortOp::Open, failed()));
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    // No flow control of either kind; DTR and RTS held on, as the module expects.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!::SetCommState(h, &dcb)) return base::fail(PortFailure(PortOp::SetSpeed, failed()));
    if (int r = calls->Flush(true); r < 0) return base::fail(PortFailure(PortOp::Open, r));
    if (int r = calls->Flush(false); r < 0) return base::fail(PortFailure(PortOp::Open, r));
    return MakeSystemPort(name, std::move(calls));
  }
};

}  // namespace

base::Error PortFailure(PortOp op, int result) {
  const int code = errno;
  std::string text = std::exchange(lastText, std::string());
  if (text.empty() && result == kPortFailed) text = std::strerror(code);
  return mapPortFailure(op, result, code, text);
}

std::shared_ptr<SerialDriver> SystemSerialDriver() {
  static const std::shared_ptr<SerialDriver> driver = std::make_shared<CommDriver>();
  return driver;
}

}  // namespace ota
