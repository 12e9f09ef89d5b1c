#include "support/process.hpp"
#include "support/task.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The inodes of the sockets listening on `port` (IPv4 and IPv6).
std::set<std::string> listeningInodes(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The process that has socket `inode` open, or -1.
pid_t holderOf(const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdErr;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdErr)) {
      std::error_code linkErr;
      if (std::filesystem::read_symlink(fd.path(), linkErr).string() == target) return std::stoi(name);
    }
  }
  return -1;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid ...: comm may hold spaces and parentheses, so go by the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::string describe(pid_t pid) {
  std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return "process " + std::to_string(pid) + " (" + cmd + ")";
}
}  // namespace

std::string ListenerNotOf(pid_t pid, std::uint16_t port) {
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return "nothing listens on port " + std::to_string(port);
  for (const auto& inode : inodes) {
    const pid_t holder = holderOf(inode);
    if (holder < 0) return "port " + std::to_string(port) + " is held by a process this test cannot see";
    pid_t p = holder;
    while (p > 1 && p != pid) p = parentOf(p);
    if (p != pid) {
      return "port " + std::to_string(port) + " is held by " + describe(holder) + ", not by the test's child " +
             std::to_string(pid);
    }
  }
  return "";
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir)
    : outPath_(dir + "/child.stdout"), errPath_(dir + "/child.stderr") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  Eventually(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r != 0;
      },
      timeout);
  return status_;
}

bool Child::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Child::Stdout() const { return slurp(outPath_); }
std::string Child::Stderr() const { return slurp(errPath_); }

std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("quillon-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

namespace {
std::size_t entries(const char* dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}
}  // namespace

std::size_t OwnOpenFiles() { return entries("/proc/self/fd"); }
std::size_t OwnThreads() { return entries("/proc/self/task"); }

long ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace testsupport

// ---- task.hpp, by fork

namespace testsupport {

void RunIfTask(const char*, TaskBody) {}

KillableTask::KillableTask(const char*, TaskBody body, const std::string& arg) {
  pid_ = ::fork();
  if (pid_ == 0) {
    body(arg);
    ::_exit(1);
  }
}

KillableTask::~KillableTask() { (void)Kill(); }

bool KillableTask::Started() const { return pid_ > 0; }

bool KillableTask::Kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  const bool waited = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace testsupport
