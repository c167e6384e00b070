/*
 * Derives the repository folder key for a pedal type. createHostKey takes the name's first
 * space-delimited word, hashes it followed by the hex of value rotated left by 6, and maps the
 * first 15 digest bytes to characters. MD5 wraps an OpenSSL EVP context whose digest can be read
 * only after a successful finalize. The replacement index is static state shared by every key, so
 * createHostKey holds keyMutex and resets and seeds the index for each key.
 */
#include "repository/VxHostKeyTools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace {

// The one table of key characters. Changing it renames every folder of the
// repository, so it never changes.
constexpr char kGoodChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof kGoodChars - 1 == 62, "the key table holds 62 characters");

}  // namespace

struct MD5::Context {
  // Null when allocation fails; every MD5 member then does nothing and hexdigest stays empty.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

MD5::MD5() : context_(std::make_unique<Context>()) {
  if (context_->ctx) EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr);
}

MD5::~MD5() = default;

void MD5::update(const char* data, unsigned length) {
  if (finalized_ || !context_->ctx) return;
  EVP_DigestUpdate(context_->ctx, data, length);
}

MD5& MD5::finalize() {
  if (finalized_ || !context_->ctx) return *this;
  unsigned size = 0;
  EVP_DigestFinal_ex(context_->ctx, digest_.data(), &size);
  // Only a full 16-byte digest counts as finalized; otherwise hexdigest gives empty and
  // createHostKey returns an empty key.
  finalized_ = size == digest_.size();
  return *this;
}

std::string MD5::hexdigest() const {
  if (!finalized_) return {};
  std::string text;
  char byte[3];
  for (unsigned char b : digest_) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// The minus one leaves out the literal's terminating NUL, so the table holds exactly the 62
// characters.
const std::vector<char> VxHostKeyTools::s3GoodChars(kGoodChars, kGoodChars + sizeof kGoodChars - 1);
int VxHostKeyTools::replacementIdx = 0;
std::mutex VxHostKeyTools::keyMutex;

std::string toHex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

unsigned VxHostKeyTools::rotl(unsigned value, int count) {
  const unsigned n = static_cast<unsigned>(count) % 32u;
  // A count of 0 returns the value unchanged, since shifting a 32-bit value by 32 is undefined.
  return n == 0 ? value : (value << n) | (value >> (32u - n));
}

void VxHostKeyTools::reset() { replacementIdx = 0; }

void VxHostKeyTools::seedReplacementIndex(const std::string& name) {
  if (name.empty()) return;
  int index = static_cast<unsigned char>(name[0]);
  while (index >= static_cast<int>(s3GoodChars.size())) index /= 2;
  replacementIdx = index;
}

char VxHostKeyTools::replaceIfNeeded(char c) {
  if (std::find(s3GoodChars.begin(), s3GoodChars.end(), c) != s3GoodChars.end()) return c;
  if (replacementIdx >= static_cast<int>(s3GoodChars.size())) replacementIdx = 0;
  return s3GoodChars[static_cast<size_t>(replacementIdx++)];
}

std::string VxHostKeyTools::createHostKey(const std::string& name, unsigned value) {
  std::lock_guard<std::mutex> lock(keyMutex);
  reset();
  const std::string word = name.substr(0, name.find(' '));
  seedReplacementIndex(word);

  const std::string input = word + toHex(static_cast<int>(rotl(value, 6)));
  MD5 md5;
  md5.update(input.data(), static_cast<unsigned>(input.size()));
  const std::string digest = md5.finalize().hexdigest();
  if (digest.size() != 32) return {};

  std::string key;
  for (size_t i = 0; i < kKeyLength; ++i) {
    // Byte i comes from hex digits 2i and 2i+1; masking gives 0..127, so 0xC1 becomes 'A' and is
    // kept, while 0x2D ('-') is replaced.
    const auto byte = static_cast<unsigned>(std::stoul(digest.substr(2 * i, 2), nullptr, 16));
    key += replaceIfNeeded(static_cast<char>(byte & 0x7F));
  }
  return key;
}
