/*
 * Checks how the MIDI back end is chosen from a text value and from the environment variable named
 * by Updater::kMidiApiVariable. chooseMidiApi maps a name to an RtMidi back end, ignoring
 * surrounding spaces and case. It reports an error instead of choosing another back end when the
 * named one is not built in or the value is unknown. The MidiApiEnvironment fixture saves the
 * variable before each test and restores it afterwards, because those tests change it with setenv
 * and unsetenv for the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "midi/MidiApi.h"
#include "midi/Port.h"

namespace {

using Updater::chooseMidiApi;

// Asks RtMidi which back ends this build carries, so each case's expectation follows the build and
// not the platform.
bool compiled(RtMidi::Api api) {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

TEST(MidiApiChoice, UnsetOrEmptyGivesThePlatformsOwnBackEnd) {
  // nullptr stands for an unset variable, and "  " shows that blanks alone count as empty.
  for (const char* value : {static_cast<const char*>(nullptr), "", "  "}) {
    Updater::MidiApiChoice choice = chooseMidiApi(value);
    EXPECT_TRUE(choice.ok()) << choice.error;
    EXPECT_EQ(choice.api, Updater::nativeMidiApi());
  }
#ifdef __linux__
  EXPECT_EQ(Updater::nativeMidiApi(), RtMidi::LINUX_ALSA);
#endif
}

TEST(MidiApiChoice, NamesSelectTheirBackEndOrSayItIsMissing) {
  struct Case {
    const char* value;
    RtMidi::Api api;
  };
  // " JACK " and "Alsa" show that surrounding spaces are trimmed and case is ignored before
  // matching.
  const Case cases[] = {{"alsa", RtMidi::LINUX_ALSA},   {"jack", RtMidi::UNIX_JACK},
                        {" JACK ", RtMidi::UNIX_JACK},  {"Alsa", RtMidi::LINUX_ALSA},
                        {"core", RtMidi::MACOSX_CORE}, {"winmm", RtMidi::WINDOWS_MM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Updater::MidiApiChoice choice = chooseMidiApi(c.value);
    if (compiled(c.api)) {
      EXPECT_TRUE(choice.ok()) << choice.error;
      EXPECT_EQ(choice.api, c.api);
    } else {
      // Never a quiet fall-back to some other back end.
      EXPECT_FALSE(choice.ok());
      // The error has to say the back end is missing ("no ..."), so it cannot be taken for an
      // unknown name.
      EXPECT_NE(choice.error.find("no "), std::string::npos) << choice.error;
    }
  }
}

TEST(MidiApiChoice, UnknownValueIsAnErrorNamingTheValueAndTheChoices) {
  // A list ("alsa,jack"), a longer word ("jackd") and a number ("1") are all refused; only whole
  // names match.
  for (const char* value : {"bogus", "alsa,jack", "jackd", "1"}) {
    Updater::MidiApiChoice choice = chooseMidiApi(value);
    EXPECT_FALSE(choice.ok()) << value;
    EXPECT_NE(choice.error.find(std::string("VELORIN_MIDI_API=") + value), std::string::npos)
        << choice.error;
    EXPECT_NE(choice.error.find("alsa, jack, core, winmm"), std::string::npos) << choice.error;
  }
}

// Restores the variable whatever the test does.
class MidiApiEnvironment : public ::testing::Test {
 protected:
  // Records whether the variable was set at all, so TearDown can unset it again instead of leaving
  // an empty value.
  void SetUp() override {
    const char* old = std::getenv(Updater::kMidiApiVariable);
    hadValue_ = old != nullptr;
    if (old) oldValue_ = old;
  }
  void TearDown() override {
    if (hadValue_) {
      setenv(Updater::kMidiApiVariable, oldValue_.c_str(), 1);
    } else {
      unsetenv(Updater::kMidiApiVariable);
    }
  }

 private:
  bool hadValue_ = false;
  std::string oldValue_;
};

TEST_F(MidiApiEnvironment, BadVariableMakesEveryMidiObjectFailWithoutThrowing) {
  setenv(Updater::kMidiApiVariable, "bogus", 1);
  EXPECT_FALSE(Updater::midiApi().has_value());
  EXPECT_FALSE(Updater::midiApiChoice().ok());

  // clear() between the two calls makes the second check see only the text createMidiOut wrote.
  Updater::Failure error;
  EXPECT_EQ(Updater::createMidiIn("test", 100, &error), nullptr);
  EXPECT_NE(error.text().find("bogus"), std::string::npos) << error.text();
  error.clear();
  EXPECT_EQ(Updater::createMidiOut("test", &error), nullptr);
  EXPECT_NE(error.text().find("bogus"), std::string::npos) << error.text();

  // Without a usable back end the ports cannot open or send, yet close() still reports success.
  Updater::MidiPortIn in("any", 0);
  Updater::MidiPortOut out("any", 0);
  EXPECT_FALSE(in.open());
  EXPECT_FALSE(out.open());
  EXPECT_FALSE(in.isOpened());
  EXPECT_FALSE(out.send({0xF0, 0xF7}));
  EXPECT_TRUE(in.close());
}

TEST_F(MidiApiEnvironment, VariableIsReadWhenObjectsAreMade) {
  setenv(Updater::kMidiApiVariable, "jack", 1);
  ASSERT_TRUE(Updater::midiApi().has_value());
  EXPECT_EQ(*Updater::midiApi(), RtMidi::UNIX_JACK);
  // After unsetting, the next call gives the native back end again, so the value is read on each
  // call and not kept from an earlier one.
  unsetenv(Updater::kMidiApiVariable);
  EXPECT_EQ(*Updater::midiApi(), Updater::nativeMidiApi());
}

}  // namespace
