#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// MD5 (RFC 1321) over OpenSSL's EVP interface. It serves only the
// repository folder key; nothing here relies on it for integrity.
class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  void update(const char* data, unsigned length);
  // Ends the computation; update() after it is ignored.
  MD5& finalize();
  // The digest as 32 lower-case hexadecimal characters; empty before finalize().
  std::string hexdigest() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::array<unsigned char, 16> digest_{};
  bool finalized_ = false;
};

// The key that names a pedal type's folder in the firmware repository
// ("<pedal name>.<host key>"): 15 characters from s3GoodChars, derived from
// the first word of the pedal's name and its fid/pid. A server's folders
// must have been named with the same character table.
class VxHostKeyTools {
 public:
  static constexpr size_t kKeyLength = 15;

  // value: the fid in bits 16-23, the pid in bits 0-7 (0x1201 -> 0x120001).
  static std::string createHostKey(const std::string& name, unsigned value);

  // The first character's code, halved until it indexes s3GoodChars.
  static void seedReplacementIndex(const std::string& name);
  // c when it is in s3GoodChars, else the table character at the
  // replacement index, which then moves on (wrapping at the table's end).
  static char replaceIfNeeded(char c);
  static unsigned rotl(unsigned value, int count);
  static void reset();

  // The 62 characters a key may hold.
  static const std::vector<char> s3GoodChars;
  // Next table position handed out as a replacement. createHostKey holds
  // keyMutex while it uses it, so keys may be computed on any thread.
  static int replacementIdx;

 private:
  static std::mutex keyMutex;
};

// Lower-case hexadecimal without leading zeros (the bits of value as unsigned).
std::string toHex(int value);
