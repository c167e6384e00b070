// HTTP and file access against a server in this process: what counts as a
// body, what ends a transfer, and that nothing broken or misplaced is ever
// written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Bounded.h"
#include "RepositoryTestSupport.h"
#include "repository/NetworkInfrastructure.h"
#include "support/ApplicationSupport.h"

namespace {

using namespace std::chrono_literals;
using Updater::Network::Failure;
using Updater::Network::Infrastructure;
using Kind = Updater::Failure::What;

// The firmware body shared by the routes and by the files written locally.
const std::string kFirmware = "F0 firmware bytes F7";
// A 404 page whose body looks like index text, so it can be told apart from a real index by its
// status.
const std::string kNotFoundPage = "<html><body>[1201]\r\nlatest=9.99\r\nNot Found</body></html>";

// Each test gets its own temporary home, its own server with every route below registered before
// start(), and a cache folder under the home's root.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes are registered before start() is called; the header requires this.
    auto& r = server.routes();
    r.Get("/ok", [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
    r.Get("/firmware.syx", [](const auto&, auto& res) { res.set_content(kFirmware, "application/octet-stream"); });
    r.Get("/empty", [](const auto&, auto& res) { res.set_content("", "application/octet-stream"); });
    r.Get("/missing", [](const auto&, auto& res) {
      res.status = 404;
      res.set_content(kNotFoundPage, "text/html");
    });
    r.Get("/broken", [](const auto&, auto& res) {
      res.status = 500;
      res.set_content("<html>Internal Server Error</html>", "text/html");
    });
    r.Get("/moved", [](const auto&, auto& res) { res.set_redirect("/ok"); });
    r.Get("/moved-firmware", [](const auto&, auto& res) { res.set_redirect("/firmware.syx"); });
    r.Get("/to-local-file", [](const auto&, auto& res) { res.set_redirect("file:///etc/hostname"); });
    r.Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop"); });
    // Announces 1000 bytes, sends 500 and closes the connection.
    r.Get("/short", [](const auto&, auto& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call sends 500 bytes. The next call returns false, so the connection ends
        // halfway through the 1000 bytes announced.
        if (offset > 0) return false;
        const std::string half(500, 'h');
        sink.write(half.data(), half.size());
        return true;
      });
    });
    // Bodies around the index limit, sent in chunks without a length.
    for (const auto& [path, size] : {std::pair<const char*, size_t>{"/index-at-limit", Updater::Network::kMaxIndexBytes},
                                     {"/index-over-limit", Updater::Network::kMaxIndexBytes + 1}}) {
      // The size is copied into the capture because a structured binding cannot be captured by
      // name before C++20.
      r.Get(path, [size = size](const auto&, auto& res) {
        // Each request builds a new provider with sent at 0. It sends pieces of at most 64 KiB and
        // calls done() once sent reaches size.
        res.set_chunked_content_provider("text/plain", [size, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          const size_t piece = std::min<size_t>(64 * 1024, size - sent);
          const std::string bytes(piece, 'i');
          sink.write(bytes.data(), bytes.size());
          sent += piece;
          if (sent == size) sink.done();
          return true;
        });
      });
    }
    // A firmware file announced larger than allowed: refused before its body.
    r.Get("/huge.syx", [](const auto&, auto& res) {
      // The announced length is one byte over the firmware limit, so a client that checks the
      // header can refuse before any body arrives.
      res.set_content_provider(Updater::Network::kMaxFirmwareBytes + 1, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string bytes(std::min<size_t>(length, 64 * 1024), 'z');
                                 sink.write(bytes.data(), bytes.size());
                                 return true;
                               });
    });
    // Announces 1000 bytes, sends 100, then holds the connection.
    server.stall("/stall", 1000, 100);
    // The wrapper turns the fatal assertion inside start() into a failure of SetUp itself.
    ASSERT_NO_FATAL_FAILURE(server.start());
    // The cache folder is a subfolder of the temporary root, so filesBelow can check it alone.
    folder = home.root() / "cache";
    std::filesystem::create_directories(folder);
  }

  std::string url(const std::string& path) const { return server.url() + path; }

  repotest::TemporaryHome home;
  repotest::HttpServer server;
  std::filesystem::path folder;
};

// One expected outcome: whether a body comes back, the failure kind, and a piece of text the
// failure reason must contain.
struct GetCase {
  const char* path;
  bool ok;
  Kind kind;
  const char* reasonPart;
};

TEST_F(Transfers, GetGivesABodyOnlyForA2xxAnswerWithinTheLimit) {
  const GetCase cases[] = {
      {"/ok", true, Kind::None, ""},
      {"/moved", true, Kind::None, ""},
      {"/index-at-limit", true, Kind::None, ""},
      {"/missing", false, Kind::NotFound, "HTTP 404"},
      {"/broken", false, Kind::Unreachable, "HTTP 500"},
      {"/short", false, Kind::Unreachable, ""},
      {"/index-over-limit", false, Kind::Refused, "larger than the limit"},
      {"/to-local-file", false, Kind::Refused, ""},
      {"/loop", false, Kind::Refused, ""},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.path);
    Failure failure;
    // A new Failure for each case keeps an earlier reason from leaking into the next check.
    const auto body = Infrastructure::get(url(c.path), &failure);
    ASSERT_EQ(body.has_value(), c.ok) << failure.text();
    if (c.ok) {
      EXPECT_EQ(failure.what(), Kind::None);
      continue;
    }
    EXPECT_EQ(failure.what(), c.kind) << failure.text();
    EXPECT_NE(failure.text().find(c.reasonPart), std::string::npos) << failure.text();
    // Every failure reason must contain the requested path, so a log line shows which URL failed.
    EXPECT_NE(failure.text().find(c.path), std::string::npos) << "the reason names the URL: " << failure.text();
  }
  EXPECT_EQ(*Infrastructure::get(url("/ok")), "hello");
  // A body exactly at the limit arrives in full, not cut short.
  EXPECT_EQ(Infrastructure::get(url("/index-at-limit"))->size(), Updater::Network::kMaxIndexBytes);
}

TEST_F(Transfers, AServerThatDoesNotListenIsUnreachable) {
  Failure failure;
  EXPECT_FALSE(Infrastructure::get("http://127.0.0.1:1/idx.ini", &failure));
  EXPECT_EQ(failure.what(), Kind::Unreachable);
  std::string path = "stale";
  // The path argument starts as "stale" so the test can see that a failure clears it.
  EXPECT_FALSE(Infrastructure::downloadFile("http://127.0.0.1:1/a.syx", folder, "a.syx", path, {}, &failure));
  EXPECT_EQ(path, "");
  // A failed download leaves nothing behind in the cache folder, not even a partial file.
  EXPECT_TRUE(repotest::filesBelow(folder).empty());
}

// The stall is ended by the transfer's own time-out (under 1 byte/s for
// 30 s), not by this test, whose bound only catches a hang.
TEST_F(Transfers, AStalledBodyEndsTheTransfer) {
  // 150 s is under the 300 s that stall() holds the connection, so the server cannot be what ends
  // the transfer.
  velorin::test::finishWithin(150s, "a stalled transfer to end by its own time-out", [&] {
    Failure failure;
    EXPECT_FALSE(Infrastructure::get(url("/stall"), &failure));
    EXPECT_EQ(failure.what(), Kind::Unreachable) << failure.text();
  });
}

TEST_F(Transfers, AnAbortFlagEndsATransfer) {
  // The flag is already set when the call starts, so the transfer must stop promptly and give a
  // reason that contains "cancelled".
  std::atomic<bool> abort{true};
  Failure failure;
  velorin::test::finishWithin(60s, "an aborted transfer to end", [&] {
    EXPECT_FALSE(Infrastructure::get(url("/stall"), &failure, &abort));
  });
  EXPECT_NE(failure.text().find("cancelled"), std::string::npos) << failure.text();
}

TEST_F(Transfers, DownloadStoresTheCheckedBodyUnderItsName) {
  std::string path;
  Failure failure;
  // The download follows the redirect and checks the SHA-256 of the body before the file takes its
  // name.
  ASSERT_TRUE(Infrastructure::downloadFile(url("/moved-firmware"), folder, "K_0130_fwu.syx", path,
                                           repotest::sha256Hex(kFirmware), &failure))
      << failure.text();
  EXPECT_EQ(path, (folder / "K_0130_fwu.syx").string());
  EXPECT_EQ(repotest::readText(path), kFirmware);
  // Downloading the same name again replaces the file; no temporary is left.
  repotest::writeText(path, "older bytes");
  // This call passes no digest, so it stores the body without a hash check.
  ASSERT_TRUE(Infrastructure::downloadFile(url("/firmware.syx"), folder, "K_0130_fwu.syx", path));
  EXPECT_EQ(repotest::readText(path), kFirmware);
  // Only the final name is in the folder, so no temporary file was left behind.
  EXPECT_EQ(repotest::filesBelow(folder), std::vector<std::string>{"K_0130_fwu.syx"});
}

// Whatever goes wrong, a good file already in the cache stays as it was.
TEST_F(Transfers, AFailedDownloadNeverReplacesAGoodFile) {
  struct Case {
    const char* path;
    std::string sha256;
    Kind kind;
    const char* reasonPart;
  };
  // Covers a wrong digest, a malformed digest, error statuses, a short body, an empty body and an
  // oversized body; every case must be refused.
  const Case cases[] = {
      {"/firmware.syx", std::string(64, '0'), Kind::Refused, "SHA-256 mismatch"},
      {"/firmware.syx", "12345", Kind::Refused, "not 64 hexadecimal digits"},
      {"/missing", "", Kind::NotFound, "HTTP 404"},
      {"/broken", "", Kind::Unreachable, "HTTP 500"},
      {"/short", "", Kind::Unreachable, ""},
      {"/empty", "", Kind::Refused, "empty"},
      {"/huge.syx", "", Kind::Refused, "larger than the limit"},
  };
  const auto good = folder / "K_0130_fwu.syx";
  repotest::writeText(good, "the good file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = "stale";
    Failure failure;
    // The same target name is used in every case, so any overwrite would show up in the next two
    // checks.
    EXPECT_FALSE(Infrastructure::downloadFile(url(c.path), folder, "K_0130_fwu.syx", path, c.sha256, &failure));
    EXPECT_EQ(path, "");
    EXPECT_EQ(failure.what(), c.kind) << failure.text();
    EXPECT_NE(failure.text().find(c.reasonPart), std::string::npos) << failure.text();
    EXPECT_EQ(repotest::readText(good), "the good file");
    // The folder still holds exactly the one good file after each failure.
    EXPECT_EQ(repotest::filesBelow(folder), std::vector<std::string>{"K_0130_fwu.syx"});
  }
}

TEST_F(Transfers, ANameThatIsNotAPlainFileNameIsNeverWritten) {
  // The names include empty ones, relative parts, separators of both kinds, absolute paths, a
  // leading dot and control characters, and each must be refused before anything is written.
  const char* names[] = {"", ".", "..", "../evil.syx", "../../evil.syx", "sub/evil.syx", "sub\\evil.syx",
                         "/etc/evil.syx", ".hidden.syx", "bad\nname.syx", "tab\tname.syx", "del\x7fname.syx"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string path = "stale";
    Failure failure;
    EXPECT_FALSE(Infrastructure::downloadFile(url("/firmware.syx"), folder, name, path, {}, &failure));
    EXPECT_EQ(path, "");
    EXPECT_EQ(failure.what(), Kind::Refused);
    EXPECT_NE(failure.text().find("refused file name"), std::string::npos) << failure.text();
  }
  // Nothing anywhere in the test's folder but the empty cache folder.
  EXPECT_TRUE(repotest::filesBelow(home.root()).empty());
  // A blank inside the name and ".." between other characters are still plain file names.
  for (const char* plain : {"K_0130_fwu.syx", "Ros Mund_0130_fwu.syx", "a..b.syx"}) {
    Updater::Failure why;
    EXPECT_TRUE(Updater::Network::isPlainFileName(plain, &why)) << plain << ": " << why.text();
  }
}

TEST_F(Transfers, FileUrlsWorkForTheIndexAndTheFiles) {
  // The folder name contains one blank, as repository folder names do.
  const auto source = home.root() / "repo" / "Ros Mund.key" / "idx.ini";
  repotest::writeText(source, "[1702]\r\n");
  Failure failure;
  // Blanks travel as %20, as the repository's URLs are sent.
  std::string sourceUrl = "file://" + source.string();
  // Only the first blank is replaced; the mkdtemp root has none, so the one in the folder name is
  // the one encoded.
  sourceUrl.replace(sourceUrl.find(' '), 1, "%20");
  const auto body = Infrastructure::get(sourceUrl, &failure);
  ASSERT_TRUE(body) << failure.text();
  EXPECT_EQ(*body, "[1702]\r\n");
  // A missing local file counts as NotFound, just as an HTTP 404 does.
  EXPECT_FALSE(Infrastructure::get("file://" + (home.root() / "absent.ini").string(), &failure));
  EXPECT_EQ(failure.what(), Kind::NotFound);

  const auto firmware = home.root() / "repo" / "K_0130_fwu.syx";
  repotest::writeText(firmware, kFirmware);
  std::string path;
  ASSERT_TRUE(Infrastructure::downloadFile("file://" + firmware.string(), folder, "K_0130_fwu.syx", path,
                                           repotest::sha256Hex(kFirmware), &failure))
      << failure.text();
  EXPECT_EQ(repotest::readText(path), kFirmware);
}

TEST(CacheFolder, LivesUnderTheApplicationSupportFolder) {
  repotest::TemporaryHome home;
  // While the TemporaryHome lives, the application-support folder is its data folder.
  EXPECT_EQ(applicationSupportFolder(), home.data());
  // The result is built as the given subpath, then r_ with the group number, then the code in hex.
  // getFolder also creates the folder, which the next check confirms.
  const auto folder = Infrastructure::getFolder(3, 0x1201, "Velorin/Updater/V2");
  EXPECT_EQ(folder, home.data() / "Velorin/Updater/V2/r_3/1201");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(Infrastructure::getFolder(3, 0x3001, "Velorin/Updater/V2").filename(), "3001");

  // Without XDG_DATA_HOME (or with a relative one) it is ~/.local/share.
  const std::string home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.root().c_str(), 1);
  // An empty XDG_DATA_HOME and a relative one are both ignored in favour of HOME.
  for (const char* xdg : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", xdg, 1);
    // HOME points at the temporary root here, so the fallback path lies inside it.
    EXPECT_EQ(applicationSupportFolder(), home.root() / ".local" / "share") << '"' << xdg << '"';
  }
  ::setenv("HOME", home_.c_str(), 1);
}

// HOME is saved before it is unset so it can be restored afterwards; the TemporaryHome destructor
// handles XDG_DATA_HOME.
TEST(CacheFolder, NoneWithoutAnApplicationSupportFolder) {
  repotest::TemporaryHome home;
  const std::string home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set, getFolder returns an empty path instead of creating a folder.
  EXPECT_EQ(Infrastructure::getFolder(3, 0x1201, "Velorin/Updater/V2"), std::filesystem::path());
  ::setenv("HOME", home_.c_str(), 1);
}

}  // namespace
