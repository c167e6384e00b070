/*
 * Support code for the repository tests. It provides a cpp-httplib server on a loopback port with
 * its own listening thread, and a temporary folder that takes over XDG_DATA_HOME while it lives.
 * It also builds SysEx-shaped firmware files, reads and writes files, lists folders and computes
 * SHA-256 text. The server's mutex, condition variable and stopping_ flag let handlers installed
 * by stall() block until the destructor releases them. Routes must be added before start(), and a
 * TemporaryHome must outlive anything that resolves the cache folder.
 */
#include "RepositoryTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "repository/Network.h"

namespace repotest {

using namespace std::chrono_literals;

HttpServer::~HttpServer() {
  {
    // stopping_ is set under the lock so a stall() handler's wait predicate cannot miss it between
    // its check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Blocked handlers are woken before the server is stopped and its thread joined, so they return
  // false and end their responses.
  released_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::start() {
  // Binding to any free port on loopback avoids clashes between tests running in parallel. port_
  // then feeds url().
  port_ = server_.bind_to_any_port("127.0.0.1");
  // ASSERT inside this void function only returns from it, which is why callers wrap start() in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_GT(port_, 0) << "the test HTTP server could not bind a port";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Listening begins on the new thread, so the loop polls every 5 ms for up to 30 s. Without it, a
  // test could connect before the server accepts.
  while (!server_.is_running()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "still waiting for the test HTTP server to listen";
    std::this_thread::sleep_for(5ms);
  }
}

void HttpServer::stall(const std::string& path, size_t announced, size_t sent) {
  server_.Get(path, [this, announced, sent](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(announced, "application/octet-stream",
                                  [this, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                    // With stall("/stall", 1000, 100), the first call at offset 0
                                    // writes 100 'x' bytes. The next call at offset 100 blocks, so
                                    // the client never receives the other 900 announced bytes.
                                    if (offset < sent) {
                                      const std::string part(sent - offset, 'x');
                                      sink.write(part.data(), part.size());
                                      return true;
                                    }
                                    // Hold the connection open without a byte
                                    // until the server goes (bounded all the same).
                                    std::unique_lock<std::mutex> lock(mutex_);
                                    released_.wait_for(lock, 300s, [this] { return stopping_; });
                                    // Returning false after release aborts the response instead of
                                    // completing it.
                                    return false;
                                  });
  });
}

TemporaryHome::TemporaryHome() {
  char pattern[] = "/tmp/velorin-repository-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of the writable array in place and creates the folder.
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr) << "cannot make a temporary folder";
  // On failure the root falls back to /tmp, and the destructor leaves that folder alone.
  root_ = made ? made : "/tmp";
  std::filesystem::create_directories(data());
  // Any earlier XDG_DATA_HOME is saved so the destructor can put it back; otherwise the destructor
  // unsets it.
  if (const char* old = std::getenv("XDG_DATA_HOME")) {
    hadXdg_ = true;
    savedXdg_ = old;
  }
  ::setenv("XDG_DATA_HOME", data().c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  if (hadXdg_) {
    ::setenv("XDG_DATA_HOME", savedXdg_.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  std::error_code ignored;
  // Errors are ignored so that a failed cleanup does not throw from a destructor.
  if (root_ != "/tmp") std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TemporaryHome::cacheFolder(unsigned fidpid) const {
  char code[16];
  // The code is formatted as uppercase hex at least two characters wide, so 0x1201 gives "1201"
  // and 0x3001 gives "3001".
  std::snprintf(code, sizeof code, "%2X", fidpid);
  return data() / Updater::Network::kCacheFolderName / ("r_" + std::to_string(Updater::Network::kCacheGroup)) / code;
}

std::vector<uint8_t> sysexFile(uint8_t fid, uint8_t pid, const char versionChars[4], size_t size, uint8_t code) {
  // Bytes 0 to 10 are the fixed header with fid, pid and code in place, so the version characters
  // land at index 11 to 14.
  std::vector<uint8_t> bytes = {0xF0, 0x00, 0x2B, 0x5E, fid, pid, code, 0x01, 0x00, 0x10, 0x00};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(versionChars[i]));
  while (bytes.size() + 1 < size) bytes.push_back(static_cast<uint8_t>(bytes.size() & 0x3F));
  bytes.push_back(0xF7);
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // The parent folders are created first, so callers can name a file deep inside a fresh tree.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads stop the walk quietly, so a missing folder yields an empty list
  // rather than an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) names.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  // Sorting makes the result comparable with a literal vector whatever order the file system
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // One-shot digest; size comes back as 32 for SHA-256, giving 64 lowercase hex characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string text;
  char hex[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace repotest
