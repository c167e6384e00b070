/*
 * Entry point of the firmware updater: it answers the global --help, -h and --version flags and
 * otherwise passes the first argument to the matching entry of kCommands. The remaining arguments
 * go to that command's runner, whose return value becomes the process exit code. A missing or
 * unknown command prints the command names to stderr and exits with ExitUsage.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "Commands.h"

namespace {

// Table order is the order of the help list and of commandNames. Lookup takes the first exact,
// case-sensitive name match.
const CliCommand kCommands[] = {
    {"catalogue", "print the known pedal types with their fid/pid codes", runCatalogue},
    {"list", "list the pedals present on the MIDI ports", runList},
    {"check", "list the pedals present with the latest firmware the repository has", runCheck},
    {"console", "raw SysEx console: send messages to a MIDI port, print replies", runConsole},
    {"update", "update pedals to the latest firmware of the repository", runUpdate},
    {"install", "install firmware files into a connected pedal", runInstall},
    {"history", "show the updates made so far", runHistory},
    {"inspect", "show what firmware files (.syx, .dfu) hold", runInspect},
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: velorin-update COMMAND [OPTIONS]\n"
               "Firmware updater for Velorin MIDI pedals.\n\nCommands:\n");
  // %-12s pads each name to twelve columns so the summaries line up.
  for (const auto& c : kCommands) std::fprintf(out, "  %-12s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\nOptions:\n"
               "  --help, -h   this text\n"
               "  --version    the program's version\n"
               "\nRun 'velorin-update COMMAND --help' for a command's options.\n\n%s",
               cli::exitCodeText().c_str());
}

// "catalogue, list, ...": the names for a one-line message.
std::string commandNames() {
  std::string names;
  for (const auto& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and -h count only as the first argument; after a command name they are passed on to
  // that command's runner.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage(stdout);
    return ExitOk;
  }
  if (argc < 2) {
    std::fprintf(stderr, "velorin-update: give a command: %s (see 'velorin-update --help')\n", commandNames().c_str());
    return ExitUsage;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("velorin-update %s\n", VELORIN_VERSION);
    return ExitOk;
  }
  // These are the command's own arguments, without the program and command names. For example,
  // "update --help" passes {"--help"}.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(rest);
  }
  std::fprintf(stderr, "velorin-update: unknown command '%s'; the commands are %s (see 'velorin-update --help')\n",
               argv[1], commandNames().c_str());
  return ExitUsage;
}
