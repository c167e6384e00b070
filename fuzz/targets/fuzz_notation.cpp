// The hex notation of every SysEx text: the message reader, the pattern
// reader, messages built with "vv" variables and "0%i" substitutions, the
// dense programming text, the message object's field readers, and the
// response trigger that matches replies against a pattern.
//
// Input: a text, then (FuzzedDataProvider) variable values, a pattern, the
// request as sent and the replies offered to the trigger.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "protocol/HexUtil.h"
#include "programming/VxBootControl.h"
#include "protocol/VxMidiData.h"
#include "protocol/VxMidiTrigger.h"

namespace {

void messageReader(const std::string& t) {
  MidiBytes bytes{0x55};
  const bool ok = HexUtil::message(t, bytes);
  FUZZ_CHECK(ok == (fuzz::nonBlank(t) % 2 == 0));
  FUZZ_CHECK(bytes.size() == (ok ? fuzz::nonBlank(t) / 2 : 0));

  // Where every character is a hex digit the bytes are exactly the pairs,
  // and writing them out again gives the text back (blanks aside).
  std::string dense;
  for (char c : t) {
    if (c != ' ') dense.push_back(c);
  }
  bool allHex = true;
  for (char c : dense) allHex = allHex && fuzz::isHexDigit(c);
  if (ok && allHex) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      FUZZ_CHECK(bytes[i] == std::stoul(dense.substr(2 * i, 2), nullptr, 16));
    }
    std::string upper = dense;
    Updater::convertStringToUpperCase(upper);
    FUZZ_CHECK(HexString::make_hex_string(bytes.begin(), bytes.end(), true, false) == upper);
    FUZZ_CHECK(Updater::convertFromStringToArray(upper) == bytes);
  }

  // The message object reads the same bytes, and matches its own text.
  const VxMidiData m(t);
  FUZZ_CHECK(m.bytes() == bytes);
  FUZZ_CHECK(m.toString().size() == (bytes.empty() ? 0 : bytes.size() * 3 - 1));
  if (ok) {
    FUZZ_CHECK(m.match(t));
    if (t.find('\0') == std::string::npos) FUZZ_CHECK(m == t.c_str());
  }
  MidiBytes back;
  FUZZ_CHECK(HexUtil::message(m.toString(), back) && back == bytes);
}

void patternReader(const std::string& p, const MidiBytes& sample) {
  std::vector<HexUtil::VxChar> chars{HexUtil::VxChar({1})};
  FUZZ_CHECK(HexUtil::pattern(p, chars));
  FUZZ_CHECK(chars.size() <= fuzz::nonBlank(p));
  for (const auto& c : chars) {
    const std::string shown = c.toString();
    FUZZ_CHECK(!shown.empty());
    // A nibble is either allowed or not.
    for (int nibble = 0; nibble < 16; ++nibble) FUZZ_CHECK((c == nibble) != (c != nibble));
  }
  // A whole-message match agrees with the nibbles, position by position.
  const VxMidiData message(sample);
  if (Updater::matchesPattern(message, p)) {
    FUZZ_CHECK(chars.size() == sample.size() * 2);
    for (size_t i = 0; i < sample.size(); ++i) {
      FUZZ_CHECK(chars[2 * i] == sample[i] >> 4 && chars[2 * i + 1] == (sample[i] & 0x0F));
    }
  }
}

void variables(const std::string& t, int a, int b, int c) {
  size_t placeholders = 0;
  for (size_t at = t.find("vv"); at != std::string::npos; at = t.find("vv", at + 2)) ++placeholders;
  VxMidiData filled(MidiBytes{0x01, 0x02});
  filled.setData(t, a, b, c);
  // More placeholders than values: nothing rather than made-up bytes.
  if (placeholders > 3) FUZZ_CHECK(filled.length() == 0);
  // Each value takes at most eight digits where the placeholder took two.
  FUZZ_CHECK(filled.length() <= (fuzz::nonBlank(t) + 6 * placeholders) / 2);

  const MidiBytes list{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
  const std::string built = buildString(t, list);
  if (t.find('%') == std::string::npos) FUZZ_CHECK(built == t);

  // Field readers stay inside the message whatever they are asked.
  const int offset = (a & 0x3F) - 2;
  const int count = (b & 0x07) - 1;
  const int value = filled.toInt(offset, count, -7);
  if (offset < 0 || count < 1 || count > 4 || static_cast<size_t>(offset + count) > filled.length()) {
    FUZZ_CHECK(value == -7);
  }
  const std::string ascii = filled.toAsciiString(offset, static_cast<unsigned long>(c & 0x3F));
  FUZZ_CHECK(ascii.size() <= filled.length() * 3);
}

void trigger(const std::string& patternText, const MidiBytes& sent, const std::vector<MidiBytes>& replies) {
  std::vector<HexUtil::VxChar> pattern;
  HexUtil::pattern(patternText, pattern);
  VxMidiTrigger t(patternText);
  t.setLastSent(sent);
  int expected = 0;
  for (const MidiBytes& reply : replies) {
    t.push(reply);
    if (reply == sent) continue;
    // A whole-message match is always accepted.
    if (Updater::matchesPattern(VxMidiData(reply), patternText)) FUZZ_CHECK(t.acceptedCount() > expected);
    expected = t.acceptedCount();
  }
  if (t.acceptedCount() > 0) FUZZ_CHECK(t.wait(0));
  int dequeued = 0;
  VxMidiData out;
  while (t.dequeue(out)) {
    ++dequeued;
    FUZZ_CHECK(out.bytes() != sent);
    // Accepted replies agree with the pattern on their leading bytes.
    const size_t n = std::min(out.length(), pattern.size() / 2);
    for (size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(pattern[2 * i] == out[static_cast<int>(i)] / 16 && pattern[2 * i + 1] == (out[static_cast<int>(i)] & 0x0F));
    }
  }
  FUZZ_CHECK(dequeued == t.acceptedCount());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string t = in.ConsumeRandomLengthString(512);
  messageReader(t);
  const int a = in.ConsumeIntegral<int>();
  const int b = in.ConsumeIntegral<int>();
  const int c = in.ConsumeIntegral<int>();
  variables(t, a, b, c);

  const std::string p = in.ConsumeRandomLengthString(256);
  const MidiBytes sent = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 32));
  std::vector<MidiBytes> replies;
  while (in.remaining_bytes() > 0 && replies.size() < 16) {
    replies.push_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64)));
  }
  patternReader(p, replies.empty() ? sent : replies.front());
  trigger(p, sent, replies);
  return 0;
}
