// velorin-repo: publishes firmware into a static repository that the updater
// reads, serves such a repository on the loopback interface, and prints the
// folder key of a pedal type.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/DeviceTypes.h"
#include "Publisher.h"
#include "repository/IndexTrust.h"
#include "repository/Minisign.h"
#include "repository/Network.h"
#include "repository/VxHostKeyTools.h"

namespace {

// The exit status the usage text lists for bad arguments; every other failure in this tool returns
// 1.
constexpr int kExitUsage = 64;
constexpr int kDefaultPort = 8080;
// Serve binds only to this address, so the served repository can be reached only from this
// machine.
constexpr const char* kLoopback = "127.0.0.1";

// Prints to stdout when help was asked for and to stderr when the arguments were wrong, so that
// only errors end up on the error stream.
void usage(std::FILE* to) {
  std::fputs(
      "Usage: velorin-repo publish --repo DIR --url BASE [--key FILE] [--valid-days N] FILE...\n"
      "  or:  velorin-repo keygen --key FILE --public FILE [--password]\n"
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
      "               With --key, every index it writes is signed (idx.ini.minisig,\n"
      "               minisign's format) and carries serial= (one above the index it\n"
      "               replaces) and expires=. velorin-update uses only indexes signed\n"
      "               by a key it trusts, not expired and not older than one it saw.\n"
      "  keygen       makes a key pair in minisign's format: the secret key (mode\n"
      "               0600, never overwritten) and the public key that velorin-update\n"
      "               trusts (built in, its keys folder, or --trusted-key).\n"
      "  serve        serves DIR over HTTP on 127.0.0.1 until interrupted; prints the\n"
      "               URL first. Any static web server serving DIR does the same job.\n"
      "  key          prints the folder key of the pedal name and fid/pid (hex, 1201).\n"
      "\n"
      "Options:\n"
      "  --repo DIR   publish: the repository folder (made when missing)\n"
      "  --url BASE   publish: the URL at which DIR will be served (http://, https://\n"
      "               or file://)\n"
      "  --key FILE   publish: the secret key that signs the indexes; one with a\n"
      "               password asks for it on the terminal, or reads it as one line\n"
      "               from standard input. Only its owner may read it (chmod 600).\n"
      "  --valid-days N  publish: days until a signed index expires (90; 1-3650)\n"
      "  --key FILE   keygen: where the secret key goes (made with mode 0600)\n"
      "  --public FILE  keygen: where the public key goes\n"
      "  --password   keygen: protect the secret key with a password (as minisign\n"
      "               does), asked on the terminal or read from standard input\n"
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

// One line from the terminal without echo, or from standard input when it
// is no terminal. Nothing at the end of input.
std::optional<std::string> readPassword(const char* prompt) {
  // Whether standard input is a terminal decides whether a prompt is shown and echo is turned off;
  // piped input is read silently as one line.
  const bool terminal = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // The settings are saved so that echo can be restored afterwards; TCSAFLUSH also discards
    // anything typed before the prompt appeared.
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // getline fails at end of input (for example empty piped input), and that becomes nullopt, not
  // an empty password.
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    // Echo is restored whether or not a line was read. The newline stands in for the Enter key,
    // which was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // A CRLF line such as "secret\r\n" yields "secret", so a password file written with CRLF line
  // ends still matches.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads and opens the secret key: only its owner may read it, as ssh asks
// of its keys, since anyone who can read it can sign firmware.
bool loadSecretKey(const std::string& path, Updater::Minisign::SecretKey& key, std::string& why) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    why = "secret key " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "secret key " + path + " is not a file";
    return false;
  }
  // 077 masks the group and other permission bits. Mode 0640 gives 040 and is refused, while 0600
  // gives 0 and passes. The message shows the permission bits as four octal digits, such as
  // "0640".
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    why = "secret key " + path + " may be read or written by others (mode " + mode + "); chmod 600 it";
    return false;
  }
  // The size is checked before the whole file is read into memory, so an oversized path is
  // rejected without being loaded.
  if (info.st_size > static_cast<off_t>(Updater::Minisign::kMaxFileBytes)) {
    why = "secret key " + path + " is no secret key: larger than " +
          std::to_string(Updater::Minisign::kMaxFileBytes) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool needsPassword = false;
  std::string parseWhy;
  // The key is parsed once to learn whether it is encrypted, so the password prompt appears only
  // for keys that need it.
  if (!Updater::Minisign::secretKeyNeedsPassword(text, needsPassword, parseWhy)) {
    why = "secret key " + path + ": " + parseWhy;
    return false;
  }
  std::string password;
  if (needsPassword) {
    const auto typed = readPassword("Password for the secret key: ");
    if (!typed) {
      why = "secret key " + path + " needs its password, and none was given";
      return false;
    }
    password = *typed;
  }
  // For an unencrypted key the password stays empty.
  if (!Updater::Minisign::parseSecretKey(text, password, key, parseWhy)) {
    why = "secret key " + path + ": " + parseWhy;
    return false;
  }
  return true;
}

// Writes a file that must not exist yet, with the mode given.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, std::string& why) {
  // O_EXCL makes open fail with EEXIST when the path already exists, so an existing key is never
  // replaced. The mode applies only to the newly created file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    why = path + (errno == EEXIST ? ": exists; a key is never overwritten" : ": " + std::string(std::strerror(errno)));
    return false;
  }
  // A single write is made, and a short write counts as a failure just like an error does.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    why = path + ": cannot be written";
    // The partial file is removed so that it is not left as a broken key and a retry does not stop
    // at EEXIST.
    unlink(path.c_str());
    return false;
  }
  return true;
}

// Options may come in any order. An option at the end without its value falls through to "unknown
// argument".
int keygenCommand(const std::vector<std::string>& args) {
  std::string secretPath, publicPath;
  bool withPassword = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      secretPath = args[++i];
    } else if (args[i] == "--public" && i + 1 < args.size()) {
      publicPath = args[++i];
    } else if (args[i] == "--password") {
      withPassword = true;
    } else {
      std::fprintf(stderr, "velorin-repo keygen: unknown argument %s\n", args[i].c_str());
      return kExitUsage;
    }
  }
  if (secretPath.empty() || publicPath.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  std::string password;
  if (withPassword) {
    const auto first = readPassword("Password: ");
    // A second prompt is shown only on a terminal. Piped input supplies one line, which is
    // compared with itself.
    const auto again = first && isatty(STDIN_FILENO) ? readPassword("Password (again): ") : first;
    // An empty password, or none at all, is refused before any key is generated.
    if (!first || first->empty()) {
      std::fprintf(stderr, "velorin-repo keygen: --password needs a password that is not empty\n");
      return 1;
    }
    if (!again || *again != *first) {
      std::fprintf(stderr, "velorin-repo keygen: the passwords differ\n");
      return 1;
    }
    password = *first;
  }
  Updater::Minisign::PublicKey publicKey;
  Updater::Minisign::SecretKey secretKey;
  if (!Updater::Minisign::generate(publicKey, secretKey)) {
    std::fprintf(stderr, "velorin-repo keygen: libsodium cannot make a key\n");
    return 1;
  }
  // formatSecretKey signals failure with an empty string.
  const std::string secretText = Updater::Minisign::formatSecretKey(secretKey, password);
  std::string why;
  if (secretText.empty()) {
    std::fprintf(stderr, "velorin-repo keygen: the password cannot be applied (out of memory?)\n");
    return 1;
  }
  if (!writeNewFile(secretPath, secretText, 0600, why)) {
    std::fprintf(stderr, "velorin-repo keygen: %s\n", why.c_str());
    return 1;
  }
  if (!writeNewFile(publicPath, Updater::Minisign::formatPublicKey(publicKey), 0644, why)) {
    // The secret key just written is removed, so a failure never leaves half a pair behind and a
    // rerun is not blocked by EEXIST.
    unlink(secretPath.c_str());
    std::fprintf(stderr, "velorin-repo keygen: %s\n", why.c_str());
    return 1;
  }
  std::printf("key id %s: secret key %s, public key %s\n", Updater::Minisign::keyIdText(publicKey.keyId).c_str(),
              secretPath.c_str(), publicPath.c_str());
  return 0;
}

// Any argument that does not start with "--" is taken as a firmware file. A repeated option keeps
// its last value.
int publishCommand(const std::vector<std::string>& args) {
  std::string repo, url, keyPath;
  // The default is taken from a default-constructed Signing, so this tool and the publisher agree
  // on it.
  int validDays = RepoPublisher::Signing{}.validDays;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--repo" && i + 1 < args.size()) {
      repo = args[++i];
    } else if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (args[i] == "--key" && i + 1 < args.size()) {
      keyPath = args[++i];
    } else if (args[i] == "--valid-days" && i + 1 < args.size()) {
      char* end = nullptr;
      const long value = std::strtol(args[++i].c_str(), &end, 10);
      // Empty text, trailing characters (as in "30d"), and values outside 1 to kMaxValidDays are
      // all refused. For example, "0" is refused.
      if (args[i].empty() || *end != '\0' || value < 1 || value > RepoPublisher::kMaxValidDays) {
        std::fprintf(stderr, "velorin-repo publish: --valid-days needs 1-%d\n", RepoPublisher::kMaxValidDays);
        return kExitUsage;
      }
      validDays = static_cast<int>(value);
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
  Updater::Minisign::SecretKey key;
  // Without --key, signing.key is left unset, and the publish output below reports each index as
  // not signed.
  RepoPublisher::Signing signing;
  signing.validDays = validDays;
  std::string why;
  if (!keyPath.empty()) {
    if (!loadSecretKey(keyPath, key, why)) {
      std::fprintf(stderr, "velorin-repo publish: %s\n", why.c_str());
      return 1;
    }
    // signing.key points at the local key, which lives until this function returns and so outlives
    // the publish call.
    signing.key = &key;
  }
  std::vector<RepoPublisher::Published> done;
  if (!RepoPublisher::publish(repo, url, files, done, why, signing)) {
    std::fprintf(stderr, "velorin-repo publish: %s\n", why.c_str());
    return 1;
  }
  for (const auto& p : done) {
    // Prints one line per published pedal type. The fid/pid is shown as four hex digits, for
    // example "1201".
    std::printf("%04X %s: latest %s%s, %zu file(s)", p.fidpid, p.folder.c_str(), p.latest.c_str(),
                p.beta ? " beta" : "", p.files.size());
    if (p.keyId.empty()) {
      std::printf(", not signed\n");
    } else {
      std::printf(", signed by key %s, serial %llu, expires %s\n", p.keyId.c_str(),
                  static_cast<unsigned long long>(p.serial), p.expires.c_str());
    }
  }
  return 0;
}

// SIGINT and SIGTERM wait for a thread of their own, which stops the server.
void stopOnSignal(httplib::Server& server) {
  // SIGINT and SIGTERM are blocked before the server starts any threads, so those threads inherit
  // the mask. The signals are then delivered only through sigwait in the thread below, not to an
  // arbitrary thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    // stop() makes listen_after_bind return, so serveCommand exits normally.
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
      // The value must be numeric with nothing after it. Port 0 is allowed and means any free
      // port.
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
  // The error_code overload keeps a missing or unreadable path from throwing; such a path is
  // simply reported as no folder.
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
  // This must run before binding and listening, so that the mask is in place before the server
  // creates its worker threads.
  stopOnSignal(server);
  // With port 0, bind_to_any_port returns the port it chose. With a fixed port, the result is that
  // port or -1. Either kind of failure ends up at bound <= 0.
  const int bound = port == 0 ? server.bind_to_any_port(kLoopback) : (server.bind_to_port(kLoopback, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "velorin-repo serve: cannot listen on %s:%d\n", kLoopback, port);
    return 1;
  }
  // The URL is printed only after binding, so it shows the real port even when port 0 was asked
  // for. The flush makes the line visible at once when stdout is a pipe.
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
  // The text is read as hexadecimal, so "1201" becomes 0x1201; anything over 0xFFFF is refused
  // below.
  const unsigned long fidpid = std::strtoul(args[1].c_str(), &end, 16);
  if (args[1].empty() || *end != '\0' || fidpid > 0xFFFF) {
    std::fprintf(stderr, "velorin-repo key: FIDPID is four hex digits (1201)\n");
    return kExitUsage;
  }
  // The high byte is moved up by 8 bits and the low byte stays where it is: 0x1201 gives (0x1200
  // << 8) | 0x01 = 0x120001, which is the value createHostKey receives.
  const unsigned value = ((static_cast<unsigned>(fidpid) & 0xFF00u) << 8) | (static_cast<unsigned>(fidpid) & 0xFFu);
  std::printf("%s\n", VxHostKeyTools::createHostKey(args[0], value).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments, the usage text goes to stderr with status 64. With --help or -h, it goes to
  // stdout with status 0.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  if (std::string(argv[1]) == "--version") {
    std::printf("velorin-repo %s\n", VELORIN_VERSION);
    return 0;
  }
  const std::string command = argv[1];
  // Everything after the command name is handed to the command, which parses it itself.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "publish") return publishCommand(args);
  if (command == "keygen") return keygenCommand(args);
  if (command == "serve") return serveCommand(args);
  if (command == "key") return keyCommand(args);
  std::fprintf(stderr, "velorin-repo: unknown command %s\n", command.c_str());
  usage(stderr);
  return kExitUsage;
}
