#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the repository tests share: an HTTP server in this process, a
// temporary folder that is also the application-support folder, and small
// firmware files written byte by byte.
namespace repotest {

// cpp-httplib on 127.0.0.1, a free port, its own thread. Handlers are added
// before start(). Stalled responses (stall()) hang until the server goes.
class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  httplib::Server& routes() { return server_; }
  // Binds and starts listening; fails the test when it cannot.
  void start();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Answers with the first bytes of a body of `announced` bytes, then sends
  // nothing more until the server stops.
  void stall(const std::string& path, size_t announced, size_t sent);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;  // guarded by mutex_
};

// A fresh folder under the system's temporary folder, removed at the end;
// while it lives, XDG_DATA_HOME points into it, so the cache is its own.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  // The pedal type's cache folder as the updater makes it.
  std::filesystem::path cacheFolder(unsigned fidpid) const;

 private:
  std::filesystem::path root_;
  std::string savedXdg_;
  bool hadXdg_ = false;
};

// F0 00 2B 5E <fid> <pid> <code> 01 ... with the four version characters
// (units, tens, major, beta marker) at byte 11, padded to `size` bytes with
// F7 last.
std::vector<uint8_t> sysexFile(uint8_t fid, uint8_t pid, const char versionChars[4], size_t size = 64,
                               uint8_t code = 0x43);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);
// Every file below folder, relative to it, sorted.
std::vector<std::string> filesBelow(const std::filesystem::path& folder);
std::string sha256Hex(const std::string& bytes);

}  // namespace repotest
