// Looking up the latest version of a pedal type in a repository made by the
// publisher and served in this process: the files, their checks, what is
// kept for offline use, and what a hostile or broken index cannot do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Publisher.h"
#include "RepositoryTestSupport.h"
#include "TestSigning.h"
#include "repository/Network.h"

namespace {

using Updater::Network::lookUpVersion;
using Updater::Network::setServerPath;

// Each test gets a fresh temporary home and a local HTTP server serving the repo folder at its
// root, so anything published into repo can be fetched at once; lookUpVersion keeps its cache
// below the temporary home.
class RepositoryLookUp : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = home.root() / "repo";
    std::filesystem::create_directories(repo);
    // Mounted at "/", a request for <url>/<folder>/idx.ini reads repo/<folder>/idx.ini; if
    // mounting fails the test stops before any lookup.
    ASSERT_TRUE(server.routes().set_mount_point("/", repo.string()));
    // Paths with no file behind them answer with error pages.
    server.routes().Get(R"(/down/.*)", [](const auto&, auto& res) {
      // Every path below /down answers 500 with an HTML body: a server that answers but is of no
      // use.
      res.status = 500;
      res.set_content("<html>Service Unavailable</html>", "text/html");
    });
    server.routes().Get(R"(/lost/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // A "not found" page that happens to hold a valid index.
      res.status = 404;
      // The part after /lost/ is read as a path below repo, so <url>/lost/<folder>/idx.ini returns
      // the real index text under a 404 status; the lookup must go by the status, not the body.
      res.set_content(repotest::readText(repo / req.matches[1].str()), "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(server.start());
    // The path set here stays for every later lookUpVersion call until a test sets another one.
    setServerPath(server.url());
    // Makes the temporary home trust the test key that publishAll and writeArbeloIndex sign with,
    // so their indexes pass the signature check.
    velorin::test::trustTestKey(home.data());

    const auto in = home.root() / "in";
    // Kesmet gets a user-code file and a DSP file for type 0x1303, and Brenno gets a user-code
    // file and a DFU image for 0x1304, so both types publish two files.
    kesmetUser = in / "Kesmet_0130_fwu.syx";
    repotest::writeFile(kesmetUser, repotest::sysexFile(0x13, 0x43, "0310", 2000));
    kesmetDsp = in / "Kesmet_0204_fwd.syx";
    repotest::writeFile(kesmetDsp, repotest::sysexFile(0x13, 0x43, "4020", 3000, 0x42));
    repotest::writeFile(in / "Ros_Mund_9205_fwu.syx", repotest::sysexFile(0x17, 0x02, "5029"));
    repotest::writeFile(in / "Quenda_0120_fwu.syx", repotest::sysexFile(0x12, 0x02, "0000"));
    repotest::writeFile(in / "Brenno_0110_fwu.syx", repotest::sysexFile(0x13, 0x44, "0110"));
    repotest::writeText(in / "Brenno_9102_fwb.dfu", "a DFU image");
    // All six paths go to one publish call, which groups them into one folder per pedal type.
    inputs = {kesmetUser.string(),
              kesmetDsp.string(),
              (in / "Ros_Mund_9205_fwu.syx").string(),
              (in / "Quenda_0120_fwu.syx").string(),
              (in / "Brenno_0110_fwu.syx").string(),
              (in / "Brenno_9102_fwb.dfu").string()};
  }

  // Publishes every input with the running server's URL as base URL and signs each index with the
  // test key; a failure stops the test and prints publish's reason.
  void publishAll() {
    std::vector<RepoPublisher::Published> done;
    std::string why;
    RepoPublisher::Signing signing;
    signing.key = &velorin::test::testSecretKey();
    ASSERT_TRUE(RepoPublisher::publish(repo.string(), server.url(), inputs, done, why, signing)) << why;
  }

  // Writes an index of our own for Arbelo (1201), which nothing publishes.
  std::filesystem::path writeArbeloIndex(const std::string& text) {
    // Uses the same folder-name function as the lookup, so the hand-written index sits where
    // lookUpVersion(0x1201) asks for it.
    const auto folder = repo / Updater::Network::repositoryFolderName(0x1201);
    repotest::writeText(folder / "idx.ini", text);
    // Signing after writing lets the index pass the trust check, so the tests reach the index's
    // content instead of a refused signature.
    velorin::test::signIndexFile(folder / "idx.ini");
    return folder;
  }

  repotest::TemporaryHome home;
  repotest::HttpServer server;
  std::filesystem::path repo;
  std::filesystem::path kesmetUser, kesmetDsp;
  std::vector<std::string> inputs;
};

TEST_F(RepositoryLookUp, PublishedVersionsAreFetchedCheckedAndKept) {
  ASSERT_NO_FATAL_FAILURE(publishAll());
  struct Case {
    unsigned fidpid;
    const char* version;
    size_t files;
  };
  const Case cases[] = {
      {0x1303, "1.30", 2},        // a DSP file beside the user code
      {0x1702, "2.05(beta)", 1},  // a name with a blank, a beta
      {0x1202, "1.20", 1},        // family 0x12: the revision from the name
      {0x1304, "1.10", 2},        // a DFU image beside the user code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fidpid);
    // A fresh lookup fetches the index and its files, stores them in the type's cache folder and
    // reports where each file went.
    const auto found = lookUpVersion(c.fidpid);
    ASSERT_TRUE(found.version) << found.problem;
    const auto& v = *found.version;
    EXPECT_TRUE(found.reached);
    EXPECT_EQ(found.problem, "");
    EXPECT_FALSE(v.fromCache);
    EXPECT_TRUE(v.isVerified()) << v.describeProblems();
    EXPECT_EQ(v.files.size(), c.files);
    EXPECT_EQ(found.version->toString(), c.version);
    const auto cache = home.cacheFolder(c.fidpid);
    // Each file is stored under its own name, e.g. Kesmet_0130_fwu.syx at
    // cacheFolder(0x1303)/Kesmet_0130_fwu.syx.
    for (const auto& [name, path] : v.files) EXPECT_EQ(path, (cache / name).string());
    // The index is kept beside the files, as it was served.
    const auto folder = repo / Updater::Network::repositoryFolderName(c.fidpid);
    EXPECT_EQ(repotest::readText(cache / "idx.ini"), repotest::readText(folder / "idx.ini"));
  }
  const auto kesmet = lookUpVersion(0x1303).version;
  // The DSP revision 2.04 comes from Kesmet_0204_fwd.syx, apart from the version's own 1.30.
  EXPECT_EQ(kesmet->dspRevision.major, 2);
  EXPECT_EQ(kesmet->dspRevision.minor, 4);
  EXPECT_EQ(repotest::readText(home.cacheFolder(0x1303) / "Kesmet_0130_fwu.syx"), repotest::readText(kesmetUser));
  const auto brenno = lookUpVersion(0x1304).version;
  // The DFU revision 1.02 beta is the one the publisher test reads from the name
  // Brenno_9102_fwb.dfu.
  EXPECT_EQ(brenno->dfuRevision.major, 1);
  EXPECT_EQ(brenno->dfuRevision.minor, 2);
  EXPECT_TRUE(brenno->dfuRevision.beta);
}

TEST_F(RepositoryLookUp, NoEntryIsNoVersionWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(publishAll());
  // The index holds only a [1202] section, so the lookup of 0x1201 finds an index but nothing for
  // its own type.
  writeArbeloIndex("[1202]\r\nlatest=1.00\r\n\r\n");
  struct Case {
    std::string serverPath;
    unsigned fidpid;
    const char* reasonPart;
  };
  const Case cases[] = {
      {server.url(), 0x1301, "HTTP 404"},                // nothing published for Pallamo
      {server.url(), 0x1201, "has no section [1201]"},  // an index for another type
      {server.url(), 0x9999, "no known pedal type"},
      // A not-found page is never read as an index, whatever it holds.
      {server.url() + "/lost", 0x1303, "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fidpid);
    setServerPath(c.serverPath);
    const auto found = lookUpVersion(c.fidpid);
    EXPECT_EQ(found.version, nullptr);
    // The server answered in every case, so reached stays true even though no version comes back.
    EXPECT_TRUE(found.reached);
    // rfind with position 0 returns 0 only when problem starts with this prefix; the reason for
    // the case follows it.
    EXPECT_EQ(found.problem.rfind("no entry for this type: ", 0), 0u) << found.problem;
    EXPECT_NE(found.problem.find(c.reasonPart), std::string::npos) << found.problem;
  }
}

TEST_F(RepositoryLookUp, AnUnreachableRepositoryIsAnsweredFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(publishAll());
  // This first lookup fills the cache that the unreachable cases below fall back on.
  ASSERT_TRUE(lookUpVersion(0x1303).version->isVerified());
  // Port 1 refuses the connection and /down answers 500; the lookup treats both as unreachable.
  for (const std::string& path : {std::string("http://127.0.0.1:1"), server.url() + "/down"}) {
    SCOPED_TRACE(path);
    setServerPath(path);
    const auto found = lookUpVersion(0x1303);
    ASSERT_TRUE(found.version) << found.problem;
    EXPECT_FALSE(found.reached);
    EXPECT_TRUE(found.version->fromCache);
    EXPECT_TRUE(found.version->isVerified()) << found.version->describeProblems();
    EXPECT_EQ(found.version->toString(), "1.30");
    EXPECT_NE(found.problem.find("repository unreachable"), std::string::npos) << found.problem;
    EXPECT_NE(found.problem.find("answered from the cache"), std::string::npos) << found.problem;
  }
  // A cached file that no longer matches its digest is left out.
  repotest::writeText(home.cacheFolder(0x1303) / "Kesmet_0204_fwd.syx", "damaged");
  auto found = lookUpVersion(0x1303);
  ASSERT_TRUE(found.version);
  EXPECT_FALSE(found.version->isComplete());
  EXPECT_EQ(found.version->files.at("Kesmet_0204_fwd.syx"), "");
  EXPECT_NE(found.version->describeProblems().find("does not match its SHA-256"), std::string::npos);
  // Nothing stored: no version, and the repository counts as not reached.
  std::filesystem::remove(home.cacheFolder(0x1303) / "idx.ini");
  found = lookUpVersion(0x1303);
  EXPECT_EQ(found.version, nullptr);
  EXPECT_FALSE(found.reached);
  EXPECT_EQ(found.problem.find("answered from the cache"), std::string::npos) << found.problem;
}

TEST_F(RepositoryLookUp, AFileThatFailsItsDigestIsDroppedAndTheGoodCopyStays) {
  ASSERT_NO_FATAL_FAILURE(publishAll());
  ASSERT_TRUE(lookUpVersion(0x1303).version->isVerified());
  const auto cached = home.cacheFolder(0x1303) / "Kesmet_0130_fwu.syx";
  const std::string good = repotest::readText(cached);
  // Only the served copy changes; the signed index keeps the old SHA-256, so the next download
  // fails its digest.
  const auto served = repo / Updater::Network::repositoryFolderName(0x1303) / "1.30" / "Kesmet_0130_fwu.syx";
  repotest::writeText(served, "tampered on the server");

  const auto found = lookUpVersion(0x1303);
  ASSERT_TRUE(found.version);
  EXPECT_FALSE(found.version->isComplete());
  EXPECT_EQ(found.version->files.at("Kesmet_0130_fwu.syx"), "");
  EXPECT_NE(found.version->fileProblems.at("Kesmet_0130_fwu.syx").find("SHA-256 mismatch"), std::string::npos);
  // The DSP file is still fetched: one failure does not stop the others.
  EXPECT_NE(found.version->files.at("Kesmet_0204_fwd.syx"), "");
  // The failed download does not overwrite the good copy cached earlier.
  EXPECT_EQ(repotest::readText(cached), good);
}

TEST_F(RepositoryLookUp, AHostileIndexWritesNothingOutsideTheCacheFolder) {
  const std::string base = server.url() + "/Arbelo-files";
  repotest::writeFile(repo / "Arbelo-files" / "Arbelo_0123_fwu.syx", repotest::sysexFile(0x12, 0x01, "0000"));
  // evil.syx sits one level above the baseurl folder, so "../evil.syx" would resolve to a real
  // served file; its refusal has to come from the name check.
  repotest::writeText(repo / "evil.syx", "evil");
  writeArbeloIndex("[1201]\r\nlatest=1.23\r\n1.23\\baseurl=" + base +
                   "\r\n"
                   "1.23\\files\\1=../evil.syx\r\n"
                   "1.23\\files\\2=..\\evil.syx\r\n"
                   "1.23\\files\\3=.hidden.syx\r\n"
                   "1.23\\files\\4=/tmp/evil.syx\r\n"
                   "1.23\\files\\5=Arbelo_0123_fwu.syx\r\n\r\n");
  // Snapshot of every file below the temporary home, to compare with the tree after the lookup.
  const auto before = repotest::filesBelow(home.root());
  const auto found = lookUpVersion(0x1201);
  ASSERT_TRUE(found.version);
  EXPECT_FALSE(found.version->isComplete());
  for (const char* name : {"../evil.syx", "..\\evil.syx", ".hidden.syx", "/tmp/evil.syx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(found.version->files.at(name), "");
    EXPECT_NE(found.version->fileProblems.at(name).find("refused file name"), std::string::npos);
  }
  EXPECT_EQ(found.version->toString(), "1.23");
  // The one plain name is the only new file; no index is kept for a version
  // that cannot be installed whole.
  auto after = before;
  after.push_back("data/Velorin/Updater/V2/r_3/1201/Arbelo_0123_fwu.syx");
  after.push_back("data/Velorin/Updater/V2/index-serials.txt");
  std::sort(after.begin(), after.end());
  // filesBelow returns its paths sorted, which is why the expected list is sorted first.
  EXPECT_EQ(repotest::filesBelow(home.root()), after);
}

TEST_F(RepositoryLookUp, AnIndexFromTheNetworkCannotNameLocalFiles) {
  const auto local = home.root() / "local" / "Arbelo_0123_fwu.syx";
  repotest::writeFile(local, repotest::sysexFile(0x12, 0x01, "0000"));
  writeArbeloIndex("[1201]\r\nlatest=1.23\r\n1.23\\baseurl=file://" + local.parent_path().string() +
                   "\r\n1.23\\files\\1=Arbelo_0123_fwu.syx\r\n\r\n");
  const auto found = lookUpVersion(0x1201);
  ASSERT_TRUE(found.version);
  EXPECT_EQ(found.version->files.at("Arbelo_0123_fwu.syx"), "");
  EXPECT_NE(found.version->fileProblems.at("Arbelo_0123_fwu.syx").find("refused base URL"), std::string::npos);
  // Nothing is stored for 0x1201, not even the index.
  EXPECT_TRUE(repotest::filesBelow(home.cacheFolder(0x1201)).empty());
  // From a file repository, local files are fine.
  setServerPath("file://" + repo.string());
  EXPECT_TRUE(lookUpVersion(0x1201).version->isComplete());
}

TEST_F(RepositoryLookUp, AnIndexWithLfLineEndsReadsWholeValues) {
  const std::string base = server.url() + "/Arbelo-files";
  repotest::writeFile(repo / "Arbelo-files" / "Arbelo_0123_fwu.syx", repotest::sysexFile(0x12, 0x01, "0000"));
  writeArbeloIndex("[1201]\nlatest=1.23\nbeta\\latest=0\n1.23\\baseurl=" + base +
                   "\n1.23\\files\\1=Arbelo_0123_fwu.syx\n\n");
  const auto found = lookUpVersion(0x1201);
  ASSERT_TRUE(found.version) << found.problem;
  // An exact match shows that the value stops at the bare LF and keeps no line-end character.
  EXPECT_EQ(found.version->baseURL, base);
  EXPECT_TRUE(found.version->isComplete()) << found.version->describeProblems();
  EXPECT_EQ(found.version->toString(), "1.23");
}

TEST_F(RepositoryLookUp, AFileRepositoryWorksLikeAServedOne) {
  std::vector<RepoPublisher::Published> done;
  std::string why;
  RepoPublisher::Signing signing;
  signing.key = &velorin::test::testSecretKey();
  ASSERT_TRUE(RepoPublisher::publish(repo.string(), "file://" + repo.string(), inputs, done, why, signing)) << why;
  setServerPath("file://" + repo.string());
  const auto found = lookUpVersion(0x1702);
  ASSERT_TRUE(found.version) << found.problem;
  EXPECT_TRUE(found.version->isVerified()) << found.version->describeProblems();
}

}  // namespace
