#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "repository/Minisign.h"

// The signing key of the tests' repositories. Each test process makes one
// key pair; a test trusts it by putting the public key into the keys folder
// of its own application-support folder, as a user would with the maker's
// key, so the updater reads signed repositories exactly as in use.
namespace velorin::test {

const Updater::Minisign::SecretKey& testSecretKey();
const Updater::Minisign::PublicKey& testPublicKey();
std::string testKeyId();

// <dataHome>/Velorin/Updater/V2/keys/<name>.pub with the test's public key.
void trustTestKey(const std::filesystem::path& dataHome, const std::string& name = "test");
// The secret key as a file (mode 0600) at path, for velorin-repo --key.
void writeTestSecretKey(const std::filesystem::path& path);
// The public key as a file at path, for --trusted-key.
void writeTestPublicKey(const std::filesystem::path& path);

// Signs a hand-written index in place: appends serial= and expires= lines
// when it has none, and writes idx.ini.minisig beside it, signed by key
// (the test key when none is given).
void signIndexFile(const std::filesystem::path& index, uint64_t serial = 1,
                   std::chrono::system_clock::duration validFor = std::chrono::hours(24 * 30),
                   const Updater::Minisign::SecretKey* key = nullptr);

}  // namespace velorin::test
