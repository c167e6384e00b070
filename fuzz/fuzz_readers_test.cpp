// Random text and bytes into every reader of the hex notation and the message
// object. Run in the sanitizer build, this catches out-of-bounds reads and
// undefined arithmetic; the invariants below catch wrong results.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "repository/Minisign.h"
#include "protocol/HexUtil.h"
#include "protocol/VxMidiData.h"
#include "protocol/VxMidiTrigger.h"
#include "support/Trace.h"

namespace {

constexpr int kRounds = 20000;

class RandomInput {
 public:
  explicit RandomInput(uint32_t seed) : rng_(seed) {}

  // Text biased towards the notation's own characters, with arbitrary bytes mixed in.
  std::string text(size_t maxLength) {
    // Rounds per test: the pattern and trigger test runs a quarter of them and the signature test
    // a tenth.
    static const std::string alphabet = "0123456789ABCDEFabcdef .[]()|*v%,\t\nxyzNIB";
    std::string s(pick(maxLength), '\0');
    for (char& c : s) {
      c = pick(8) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size() - 1)];
    }
    return s;
  }

  MidiBytes bytes(size_t maxLength) {
    MidiBytes b(pick(maxLength));
    for (auto& x : b) x = static_cast<uint8_t>(pick(255));
    return b;
  }

  // The shift of 0 to 31 places spreads values over every magnitude, from the full 32-bit range
  // down to 0 or -1.
  int value() { return static_cast<int>(rng_()) >> pick(31); }

  // Both bounds are inclusive, so pick(8) has nine outcomes and pick(8) == 0 makes about one
  // character in nine an arbitrary byte.
  size_t pick(size_t maxInclusive) { return std::uniform_int_distribution<size_t>(0, maxInclusive)(rng_); }

 private:
  std::mt19937 rng_;
};

// Only spaces are discounted, so tabs, newlines and other bytes count as characters the readers
// must pair or reject.
size_t nonBlank(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c != ' ';
  return n;
}

class FuzzReaders : public ::testing::Test {
 protected:
  // Each test swaps the trace sink for an empty one and restores the default afterwards.
  void SetUp() override { Trace::setSink({}); }
  void TearDown() override { Trace::resetSink(); }
  // A fixed seed makes every run draw the same inputs, so a failing round can be repeated.
  RandomInput in{0x5EED1234u};
};

TEST_F(FuzzReaders, MessageReader) {
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = in.text(64);
    // The output starts with up to four bytes, so the checks below show that the reader replaces
    // its contents and leaves it empty on failure.
    MidiBytes out = in.bytes(4);
    const bool ok = HexUtil::message(t, out);
    ASSERT_EQ(ok, nonBlank(t) % 2 == 0) << t;
    ASSERT_EQ(out.size(), ok ? nonBlank(t) / 2 : 0u) << t;
  }
}

TEST_F(FuzzReaders, FormatThenReadRoundTrips) {
  for (int i = 0; i < kRounds; ++i) {
    const MidiBytes b = in.bytes(64);
    MidiBytes back;
    // pick(1) is 0 or 1, so every combination of the two formatting flags is read back.
    ASSERT_TRUE(HexUtil::message(HexString::make_hex_string(b.begin(), b.end(), in.pick(1), in.pick(1)), back));
    ASSERT_EQ(back, b);
    std::string dense = Updater::convertFromArrayToString(b);
    Updater::convertStringToUpperCase(dense);
    ASSERT_EQ(Updater::convertFromStringToArray(dense), b);
  }
}

TEST_F(FuzzReaders, PatternReaderAndTrigger) {
  for (int i = 0; i < kRounds / 4; ++i) {
    const std::string p = in.text(48);
    std::vector<HexUtil::VxChar> chars;
    ASSERT_TRUE(HexUtil::pattern(p, chars));
    ASSERT_LE(chars.size(), nonBlank(p));
    for (const auto& c : chars) (void)c.toString();

    VxMidiTrigger trigger(p);
    const MidiBytes sent = in.bytes(8);
    trigger.setLastSent(sent);
    // The request itself, offered as a reply, must not be accepted even when it fits the pattern.
    trigger.push(sent);
    ASSERT_EQ(trigger.acceptedCount(), 0);
    for (int k = 0; k < 4; ++k) trigger.push(in.bytes(24));
    VxMidiData out;
    int dequeued = 0;
    while (trigger.dequeue(out)) ++dequeued;
    // Each accepted reply is dequeued exactly once.
    ASSERT_EQ(dequeued, trigger.acceptedCount());
  }
}

TEST_F(FuzzReaders, MessageObject) {
  for (int i = 0; i < kRounds; ++i) {
    const std::string t = in.text(48);
    VxMidiData m(t);
    VxMidiData filled;
    filled.setData(t, in.value(), in.value(), in.value());
    // The offset runs from -3 to 67 and the count from -1 to 5, so reads before, across and past
    // the end are all asked for.
    const int offset = static_cast<int>(in.pick(70)) - 3;
    const int count = static_cast<int>(in.pick(6)) - 1;
    (void)m.toInt(offset, count, -7);
    (void)m.toAsciiString(offset, in.pick(70));
    (void)m.match(in.text(48));
    (void)(m == in.text(48).c_str());
    // Bytes are shown as spaced pairs, so 3 bytes give "F0 01 F7", which is 8 characters.
    ASSERT_EQ(m.toString().size(), m.length() == 0 ? 0 : m.length() * 3 - 1);
  }
}

TEST_F(FuzzReaders, NumberedSubstitutionAndDenseConverter) {
  for (int i = 0; i < kRounds; ++i) {
    // Both substitutions are present in every format, so the built string must never come out
    // empty.
    const std::string f = in.text(40) + "0%1" + in.text(8) + "0%2";
    const std::string built = buildString(f, in.bytes(3));
    ASSERT_FALSE(built.empty());
    const std::string t = in.text(64);
    // Two characters make one byte and an odd last character is dropped, so 7 characters give 3
    // bytes.
    ASSERT_EQ(Updater::convertFromStringToArray(t).size(), t.size() / 2);
  }
}

// A good signature file with random damage: never read as good for the
// wrong text, and every refusal is one line.
TEST_F(FuzzReaders, SignatureFilesWithRandomDamage) {
  Updater::Minisign::PublicKey publicKey;
  Updater::Minisign::SecretKey secretKey;
  ASSERT_TRUE(Updater::Minisign::generate(publicKey, secretKey));
  const std::string index = "[1303]\r\nlatest=1.30\r\nserial=1\r\n\r\n";
  const std::string good = Updater::Minisign::formatSignature(
      Updater::Minisign::sign(secretKey, index, "serial:1\texpires:2030-01-01T00:00:00Z"));
  for (int i = 0; i < kRounds / 10; ++i) {
    std::string text = good;
    // Each round applies one to four damages: overwrite a byte, erase up to eight characters, or
    // insert random text.
    for (size_t n = 1 + in.pick(3); n > 0; --n) {
      const size_t at = in.pick(text.size() - 1);
      switch (in.pick(2)) {
        case 0: text[at] = static_cast<char>(in.pick(255)); break;
        case 1: text.erase(at, in.pick(8)); break;
        default: text.insert(at, in.text(8)); break;
      }
    }
    Updater::Minisign::Signature signature;
    std::string why;
    if (!Updater::Minisign::parseSignature(text, signature, why)) {
      ASSERT_EQ(why.find('\n'), std::string::npos) << why;
      continue;
    }
    // Damage outside the base64 (an untrusted comment, a line end) may
    // leave it good; a changed signature or trusted comment may not.
    const bool verifies = Updater::Minisign::verify(publicKey, signature, index, why);
    if (verifies) {
      ASSERT_EQ(signature.trustedComment, "serial:1\texpires:2030-01-01T00:00:00Z") << text;
    }
    // Whatever the damage, a signature never verifies an index with one extra blank.
    ASSERT_FALSE(Updater::Minisign::verify(publicKey, signature, index + " ", why)) << text;
  }
}

}  // namespace
