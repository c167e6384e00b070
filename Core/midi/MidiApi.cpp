/*
 * Turns the back-end variable into an RtMidi back end and builds RtMidi input and output objects
 * on it. chooseMidiApi trims and lowercases the value, looks it up in the name table and checks
 * that this RtMidi build has that back end; an absent or blank value gives the platform's own. The
 * create functions read the environment again on every call and install the JACK guard before any
 * object exists. They turn a bad choice, or an exception from the RtMidi constructor, into a
 * nullptr plus a Connection failure.
 */
#include "midi/MidiApi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "midi/JackClientGuard.h"

namespace Updater {
namespace {

// Each name must be lowercase, since the value is lowercased before it is compared.
struct ApiName {
  const char* name;
  RtMidi::Api api;
};

// The values VELORIN_MIDI_API accepts.
constexpr ApiName kApiNames[] = {
    {"alsa", RtMidi::LINUX_ALSA},
    {"jack", RtMidi::UNIX_JACK},
    {"core", RtMidi::MACOSX_CORE},
    {"winmm", RtMidi::WINDOWS_MM},
};

// Joins the table's names with ", " for the error text, giving "alsa, jack, core, winmm".
std::string acceptedNames() {
  std::string names;
  for (const ApiName& entry : kApiNames) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

// Asks RtMidi on each call, so a name can be in the table yet unusable in this build.
bool isCompiled(RtMidi::Api api) {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// The cast to unsigned char keeps isspace and tolower defined for bytes above 127; "  JACK\n"
// becomes "jack".
std::string trimmedLower(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// With a null error pointer the reason is dropped and only the nullptr tells of the failure.
void setError(Failure* error, std::string text) {
  if (error) *error = Failure(Failure::What::Connection, std::move(text));
}

}  // namespace

RtMidi::Api nativeMidiApi() {
#if defined(__APPLE__)
  return RtMidi::MACOSX_CORE;
#elif defined(_WIN32)
  return RtMidi::WINDOWS_MM;
#elif defined(__linux__)
  return RtMidi::LINUX_ALSA;
#else
  return RtMidi::UNSPECIFIED;
#endif
}

// Error texts quote the raw value, blanks and case included, not the trimmed one.
MidiApiChoice chooseMidiApi(const char* value) {
  MidiApiChoice choice;
  const std::string name = value ? trimmedLower(value) : std::string();
  if (name.empty()) {
    choice.api = nativeMidiApi();
    return choice;
  }
  for (const ApiName& entry : kApiNames) {
    if (name != entry.name) continue;
    if (!isCompiled(entry.api)) {
      // RtMidi would quietly fall back to another back end; say so instead.
      choice.error = std::string(kMidiApiVariable) + "=" + value + ": this build of RtMidi has no " +
                     RtMidi::getApiDisplayName(entry.api) + " support";
      return choice;
    }
    choice.api = entry.api;
    return choice;
  }
  choice.error = std::string(kMidiApiVariable) + "=" + value +
                 ": unknown MIDI back end (accepted: " + acceptedNames() + ")";
  return choice;
}

MidiApiChoice midiApiChoice() { return chooseMidiApi(std::getenv(kMidiApiVariable)); }

std::optional<RtMidi::Api> midiApi() {
  MidiApiChoice choice = midiApiChoice();
  if (!choice.ok()) return std::nullopt;
  return choice.api;
}

std::shared_ptr<RtMidiIn> createMidiIn(const std::string& clientName, unsigned int queueSizeLimit,
                                       Failure* error) {
  MidiApiChoice choice = midiApiChoice();
  if (!choice.ok()) {
    setError(error, choice.error);
    return nullptr;
  }
  useJackClientGuard();
  // Sharing is requested before the object is made, because it applies only to objects made
  // afterwards. It is requested only for the updater's own input name; any other name keeps one
  // JACK client per object.
  if (clientName == kInputClientName) shareJackClientNamed(clientName);
  try {
    return std::make_shared<RtMidiIn>(choice.api, clientName, queueSizeLimit);
  } catch (const std::exception& e) {
    setError(error, e.what());
    return nullptr;
  }
}

std::shared_ptr<RtMidiOut> createMidiOut(const std::string& clientName, Failure* error) {
  MidiApiChoice choice = midiApiChoice();
  if (!choice.ok()) {
    setError(error, choice.error);
    return nullptr;
  }
  useJackClientGuard();
  if (clientName == kOutputClientName) shareJackClientNamed(clientName);
  try {
    return std::make_shared<RtMidiOut>(choice.api, clientName);
  } catch (const std::exception& e) {
    setError(error, e.what());
    return nullptr;
  }
}

}  // namespace Updater
