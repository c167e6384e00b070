// velorin-repo: publishes firmware into a static repository that the updater
// reads, serves such a repository on the loopback interface, and prints the
// folder key of a pedal type.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DataManager/DeviceTypes.h"
#include "Publisher.h"
#include "Updater/Network.h"
#include "Updater/VxHostKeyTools.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kDefaultPort = 8080;
constexpr const char* kLoopback = "127.0.0.1";

void usage(std::FILE* to) {
  std::fputs(
      "Usage: velorin-repo publish --repo DIR --url BASE FILE...\n"
      "  or:  velorin-repo serve DIR [--port N]\n"
      "  or:  velorin-repo key NAME FIDPID\n"
      "Publishes firmware into a static repository that velorin-update reads, and\n"
      "serves such a repository.\n"
      "\n"
      "Commands:\n"
      "  publish      adds the firmware files (.syx, .dfu) to the repository in DIR as\n"
      "               the latest version of their pedal types: DIR/<pedal name>.<key>/\n"
      "               idx.ini and the files under DIR/<pedal name>.<key>/<version>/.\n"
      "               Each pedal type needs one user-code file (..._fwu.syx), whose\n"
      "               version names the release; a DSP file and a DFU image may join it.\n"
      "  serve        serves DIR over HTTP on 127.0.0.1 until interrupted; prints the\n"
      "               URL first. Any static web server serving DIR does the same job.\n"
      "  key          prints the folder key of the pedal name and fid/pid (hex, 1201).\n"
      "\n"
      "Options:\n"
      "  --repo DIR   publish: the repository folder (made when missing)\n"
      "  --url BASE   publish: the URL at which DIR will be served (http://, https://\n"
      "               or file://)\n"
      "  --port N     serve: the port (8080; 0 for any free one)\n"
      "  --help, -h   this text\n"
      "  --version    the program's version\n"
      "\n"
      "Exit status:\n"
      "  0    done\n"
      "  1    publishing or serving failed\n"
      "  64   bad arguments\n",
      to);
}

int publishCommand(const std::vector<std::string>& args) {
  std::string repo, url;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--repo" && i + 1 < args.size()) {
      repo = args[++i];
    } else if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (args[i].rfind("--", 0) == 0) {
      std::fprintf(stderr, "velorin-repo publish: unknown option %s\n", args[i].c_str());
      return kExitUsage;
    } else {
      files.push_back(args[i]);
    }
  }
  if (repo.empty() || url.empty() || files.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  std::vector<RepoPublisher::Published> done;
  std::string why;
  if (!RepoPublisher::publish(repo, url, files, done, why)) {
    std::fprintf(stderr, "velorin-repo publish: %s\n", why.c_str());
    return 1;
  }
  for (const auto& p : done) {
    std::printf("%04X %s: latest %s%s, %zu file(s)\n", p.fidpid, p.folder.c_str(), p.latest.c_str(),
                p.beta ? " beta" : "", p.files.size());
  }
  return 0;
}

// SIGINT and SIGTERM wait for a thread of their own, which stops the server.
void stopOnSignal(httplib::Server& server) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  }).detach();
}

int serveCommand(const std::vector<std::string>& args) {
  std::string dir;
  int port = kDefaultPort;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      const long value = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) {
        std::fprintf(stderr, "velorin-repo serve: --port needs 0-65535\n");
        return kExitUsage;
      }
      port = static_cast<int>(value);
    } else if (dir.empty() && args[i].rfind("--", 0) != 0) {
      dir = args[i];
    } else {
      usage(stderr);
      return kExitUsage;
    }
  }
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) {
    std::fprintf(stderr, "velorin-repo serve: %s is no folder\n", dir.c_str());
    return kExitUsage;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", dir)) {
    std::fprintf(stderr, "velorin-repo serve: cannot serve %s\n", dir.c_str());
    return 1;
  }
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
  });
  stopOnSignal(server);
  const int bound = port == 0 ? server.bind_to_any_port(kLoopback) : (server.bind_to_port(kLoopback, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "velorin-repo serve: cannot listen on %s:%d\n", kLoopback, port);
    return 1;
  }
  std::printf("Serving %s at http://%s:%d\n", dir.c_str(), kLoopback, bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

int keyCommand(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    usage(stderr);
    return kExitUsage;
  }
  char* end = nullptr;
  const unsigned long fidpid = std::strtoul(args[1].c_str(), &end, 16);
  if (args[1].empty() || *end != '\0' || fidpid > 0xFFFF) {
    std::fprintf(stderr, "velorin-repo key: FIDPID is four hex digits (1201)\n");
    return kExitUsage;
  }
  const unsigned value = ((static_cast<unsigned>(fidpid) & 0xFF00u) << 8) | (static_cast<unsigned>(fidpid) & 0xFFu);
  std::printf("%s\n", VxHostKeyTools::createHostKey(args[0], value).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  if (std::string(argv[1]) == "--version") {
    std::printf("velorin-repo %s\n", VELORIN_VERSION);
    return 0;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "publish") return publishCommand(args);
  if (command == "serve") return serveCommand(args);
  if (command == "key") return keyCommand(args);
  std::fprintf(stderr, "velorin-repo: unknown command %s\n", command.c_str());
  usage(stderr);
  return kExitUsage;
}
