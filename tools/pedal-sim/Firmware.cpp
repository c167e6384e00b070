/*
 * Builds a simulated pedal firmware file and the helpers its messages need. The image is
 * pseudo-random data drawn from the spec's seed, type, version and code kind, cut into equal
 * blocks. Those blocks are wrapped in the begin, optional erase, data, check and optional tail
 * messages laid out in Firmware.h. check() is meant to pass before build(), which takes a non-zero
 * payload size and an in-range block count for granted. The 7-bit helpers and crc32 are shared
 * with the pedal engine, which parses the same messages and recomputes the CRC over what it
 * received.
 */
#include "Firmware.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>

namespace PedalSim::Fw {
namespace {

// splitmix64: a fixed generator, so that a seed gives the same payload on
// every platform and standard library.
uint64_t nextRandom(uint64_t& state) {
  // Each call moves the caller's state on by a fixed increment and then mixes it, so repeated
  // calls on one state give a repeatable sequence.
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Assigns the whole header to m rather than appending, so a reused buffer starts each message
// afresh. For isVentrix types fromBoot and dsp play no part; the bank and a zero operation byte
// follow the sub.
void putHeader(MidiBytes& m, const FirmwareSpec& spec, uint8_t sub) {
  const uint8_t pid = spec.fromBoot ? static_cast<uint8_t>(spec.type.userPid() | VX::DeviceTypes::BootCodeBit) : spec.type.userPid();
  if (spec.type.isVentrix()) {
    m = {0xF0, 0x00, 0x2B, 0x5E, 0x42, 0x0C, sub, static_cast<uint8_t>(spec.bank), 0x00};
  } else {
    m = {0xF0, 0x00, 0x2B, 0x5E, spec.type.family(), pid, spec.dsp ? kDspCode : kUserCode, sub};
  }
}

// Payload size as two 7-bit digits: 51 gives 00 33, 200 gives 01 48. check() keeps it below 16384,
// so two digits always suffice.
void putBeginBody(MidiBytes& m, const FirmwareSpec& spec, uint32_t payload) {
  m.push_back(static_cast<uint8_t>((payload >> 7) & 0x7F));
  m.push_back(static_cast<uint8_t>(payload & 0x7F));
  m.push_back(0x00);
  for (uint8_t c : spec.version.chars()) m.push_back(c);
  put21(m, spec.blocks);
}

}  // namespace

// Reflected CRC-32, start value all ones, final inversion. (0u - (crc & 1u)) is all ones when the
// low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
uint32_t crc32(const MidiBytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Returns the 7-bit value that brings the sum to a multiple of 128. A sum of 421 has low bits 37,
// giving 91 (0x5B); low bits of 0 give 128 & 0x7F = 0.
uint8_t checksum7(const uint8_t* first, const uint8_t* last) {
  unsigned sum = 0;
  for (const uint8_t* p = first; p != last; ++p) sum += *p;
  return static_cast<uint8_t>((128u - (sum & 0x7Fu)) & 0x7Fu);
}

// Returns an empty string when OpenSSL reports a failure; length is set by EVP_Digest to the
// digest size.
std::string sha256Hex(const MidiBytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexString::make_hex_string(digest, digest + length, false, false);
}

// 300 becomes 00 02 2C; bits above the 21st are masked away.
void put21(MidiBytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>((value >> 14) & 0x7F));
  out.push_back(static_cast<uint8_t>((value >> 7) & 0x7F));
  out.push_back(static_cast<uint8_t>(value & 0x7F));
}

// Masks each byte to 7 bits, so it undoes put21 for any value below 2^21.
uint32_t get21(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0] & 0x7F) << 14) | (static_cast<uint32_t>(p[1] & 0x7F) << 7) |
         static_cast<uint32_t>(p[2] & 0x7F);
}

uint32_t payloadSize(const FirmwareSpec& spec) {
  // Everything of a data message but the payload: header, index, checksum, F7.
  const uint32_t overhead = spec.type.isVentrix() ? 14u : 13u;
  // The overhead is 13 for other types (F0, seven header bytes, three index bytes, k, F7) and 14
  // for isVentrix types, whose header has nine bytes. The default 64 therefore leaves 51 or 50
  // payload bytes, and any size not above the overhead gives 0 instead of wrapping.
  return spec.messageSize > overhead ? spec.messageSize - overhead : 0u;
}

// Returns the first failed rule. The block-count and payload limits match what three and two 7-bit
// digits can carry.
std::string check(const FirmwareSpec& spec) {
  if (spec.type.fidpid == 0) return "unknown pedal type";
  if (spec.blocks == 0 || spec.blocks >= (1u << 21)) return "block count must be 1 to 2097151";
  const uint32_t payload = payloadSize(spec);
  if (payload == 0 || payload >= (1u << 14)) return "message size leaves no room for payload (or is over 16 KiB)";
  if (spec.dsp && spec.type.isVentrix()) return "pedals updated through boot control take user code only";
  if (spec.dsp && !spec.type.hasDsp()) return "this pedal type has no DSP code";
  if (spec.bank != 0 && spec.bank != 1) return "bank must be 0 or 1";
  return {};
}

Firmware build(const FirmwareSpec& spec) {
  Firmware fw;
  const uint32_t payload = payloadSize(spec);
  const bool ventrix = spec.type.isVentrix();

  // Type, version and code kind are folded into the seed, so one seed gives different images for
  // different pedals, versions, or DSP versus user code. Version 1.25 contributes 125 << 16.
  uint64_t state = spec.seed ^ (static_cast<uint64_t>(spec.type.fidpid) << 32) ^
                   (static_cast<uint64_t>(spec.version.major * 100 + spec.version.minor) << 16) ^
                   (spec.dsp ? 0x5A5Au : 0u);
  fw.image.reserve(static_cast<size_t>(payload) * spec.blocks);
  // payload * blocks bytes (51 * 16 = 816 by default). Each byte is masked to 7 bits so it can
  // travel as SysEx data.
  for (size_t i = 0; i < static_cast<size_t>(payload) * spec.blocks; ++i) {
    fw.image.push_back(static_cast<uint8_t>(nextRandom(state) & 0x7F));
  }

  MidiBytes m;
  // isVentrix files open with an extra message in the other layout. It comes before the
  // boot-control begin written below.
  if (ventrix) {
    // The identity header the updater checks and strips before programming.
    m = {0xF0, 0x00, 0x2B, 0x5E, spec.type.family(), spec.type.userPid(), kUserCode, kBegin};
    putBeginBody(m, spec, payload);
    m.push_back(0xF7);
    fw.messages.push_back(m);
  }
  putHeader(m, spec, spec.twice ? kBeginTwice : kBegin);
  putBeginBody(m, spec, payload);
  m.push_back(0xF7);
  fw.messages.push_back(m);

  if (spec.erase) {
    putHeader(m, spec, kErase);
    m.push_back(0xF7);
    fw.messages.push_back(m);
  }

  for (uint32_t block = 0; block < spec.blocks; ++block) {
    putHeader(m, spec, kData);
    // The checksum covers the index and payload only, not the header, bank or operation bytes.
    // This matches the engine's sum, which runs from the body start to the byte before F7.
    const size_t indexAt = m.size();
    put21(m, block);
    const auto first = fw.image.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(block) * payload);
    m.insert(m.end(), first, first + payload);
    m.push_back(checksum7(m.data() + indexAt, m.data() + m.size()));
    m.push_back(0xF7);
    fw.messages.push_back(m);
  }

  putHeader(m, spec, kCheck);
  const uint32_t crc = crc32(fw.image);
  // Eight nibbles, most significant first: 0x1234ABCD gives 01 02 03 04 0A 0B 0C 0D.
  for (int shift = 28; shift >= 0; shift -= 4) m.push_back(static_cast<uint8_t>((crc >> shift) & 0x0F));
  put21(m, spec.blocks);
  m.push_back(0x00);
  for (uint8_t c : spec.version.chars()) m.push_back(c);
  m.push_back(0xF7);
  fw.messages.push_back(m);

  if (spec.tail && !ventrix) {
    // Copies bytes 4 and 5 of the first message, so the tail carries the same family and product
    // byte, boot bit included.
    const MidiBytes& first = fw.messages.front();
    fw.messages.push_back({0xF0, 0x00, 0x2B, 0x5E, first[4], first[5], 0xF7});
  }

  fw.fileName = spec.type.fileStem() + "_" + spec.version.nameCode() + (spec.dsp ? "_fwd.syx" : "_fwu.syx");
  return fw;
}

// Messages are written back to back with no separators, over any existing file. A write failure
// shows up in the stream state checked after close().
bool writeFile(const std::string& path, const std::vector<MidiBytes>& messages, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (error) *error = "cannot open " + path + " for writing";
    return false;
  }
  for (const MidiBytes& m : messages) out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace PedalSim::Fw
