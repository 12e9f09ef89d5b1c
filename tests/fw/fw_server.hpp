#pragma once
// Firmware servers on loopback for the package tests: a real HTTP server publishing a version
// record and a package, and a socket server that answers with scripted bytes, for the
// misbehaviour a real server does not show (a body cut short, silence).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fw/packmaker.hpp"
#include "server/http.hpp"
#include "support/ports.hpp"

namespace fwtest {

// server::HttpServer on a free port with the two files of model TARVO.
class Publisher {
 public:
  Publisher() {
    server::Router router;
    for (const char* path : {"/tarvoFw.json", "/tarvoFw.enc"}) {
      router.handle(path, [this, path](server::HttpRequest& r) {
        std::string body;
        int status = 200;
        {
          std::lock_guard lock(mu_);
          ++gets_[path];
          body = files_[path];
          if (auto it = status_.find(path); it != status_.end()) status = it->second;
        }
        (void)r.respond(status, "application/octet-stream", status == 200 ? body : "404 page not found\n");
      });
    }
    server_ = std::make_unique<server::HttpServer>(std::move(router));
    listenError_ = server_->Listen(":0");
    if (!listenError_) serving_ = std::jthread([this] { server_->Serve(); });
  }
  ~Publisher() {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  bool ok() const { return !listenError_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  void Publish(const fw::Package& p) {
    std::lock_guard lock(mu_);
    files_["/tarvoFw.json"] = fw::VersionFileText(p.version);
    files_["/tarvoFw.enc"].assign(p.encrypted.begin(), p.encrypted.end());
  }
  void SetFile(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void SetStatus(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    status_[path] = status;
  }
  int Gets(const std::string& path) {
    std::lock_guard lock(mu_);
    return gets_[path];
  }

 private:
  std::mutex mu_;  // guards files_, status_, gets_
  std::map<std::string, std::string> files_;
  std::map<std::string, int> status_;
  std::map<std::string, int> gets_;
  std::unique_ptr<server::HttpServer> server_;
  base::Error listenError_;
  std::jthread serving_;
};

// Accepts on a free loopback port; each connection's request (up to its blank line) is handed
// to `answer` with the socket, which writes what it likes. Sockets stay open until the end.
class ScriptedServer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = testsupport::ListenOnLoopback(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::jthread([this] { run(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    accepting_.join();
    for (int c : open_) ::shutdown(c, SHUT_RDWR);  // ends reads still waiting for a request
    for (std::jthread& t : answering_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

  // False once the client stopped taking the bytes.
  static bool Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      open_.push_back(c);
      answering_.emplace_back([this, c] {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) return;
          request.append(buf, static_cast<std::size_t>(n));
        }
        answer_(c, request);
      });
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> open_;                // only the accepting task adds, before the join
  std::vector<std::jthread> answering_;  // likewise
  std::jthread accepting_;
};

}  // namespace fwtest
