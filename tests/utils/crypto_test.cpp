/*
 * Checks how the key file is created, read and refused, and the encryption that depends on it. The
 * key path is state of the whole process, so the fixture resets it around each test and points it
 * at a fresh folder.
 */
#include "utils/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/id_generator.h"

namespace {

class Crypto : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset must come first, because InitKeyFile ignores a call once a path is set.
    utils::ResetKeyFileForTesting();
    utils::InitKeyFile(dir_.path());
  }
  void TearDown() override { utils::ResetKeyFileForTesting(); }
  testsupport::TempDir dir_;
};

TEST_F(Crypto, KeyIsCreatedOncePrivateAndStable) {
  auto k1 = utils::GetKey();
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*utils::GetKey(), *k1);
  // Later InitKeyFile calls are ignored.
  testsupport::TempDir other;
  utils::InitKeyFile(other.path());
  EXPECT_EQ(utils::KeyFilePath(), dir_.path() / "secret.key");
}

TEST_F(Crypto, WrongSizeKeyIsAnErrorAndUntouched) {
  // One byte either side of the 32 that a key must have.
  for (size_t n : {31u, 33u}) {
    std::string bad(n, 'k');
    ASSERT_TRUE(utils::WriteFile(dir_.path() / "secret.key", bad, 0600));
    // Asked twice, so that a first failure neither leaves a usable key behind nor replaces the
    // file.
    for (int i = 0; i < 2; ++i) {
      auto k = utils::GetKey();
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().What(), "invalid key size in key file");
    }
    EXPECT_EQ(*utils::ReadFile(dir_.path() / "secret.key"), bad);
    EXPECT_FALSE(utils::Encrypt("x"));
  }
}

TEST_F(Crypto, SealAndOpen) {
  auto empty = utils::Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*utils::Decrypt(*empty), "");

  auto a = utils::Encrypt("task document");
  auto b = utils::Encrypt("task document");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(*utils::Decrypt(*a), "task document");

  std::string damaged = *a;
  // One flipped bit must make Decrypt fail rather than return altered text.
  damaged[20] ^= 1;
  EXPECT_FALSE(utils::Decrypt(damaged));
  EXPECT_EQ(utils::Decrypt(std::string(11, 'x')).error().What(), "malformed ciphertext");
  // Shorter than the 28 bytes that even an empty text takes when sealed.
  EXPECT_FALSE(utils::Decrypt(std::string(20, 'x')));
}

TEST(CryptoKeyPath, NoKeyBeforeInit) {
  utils::ResetKeyFileForTesting();
  EXPECT_FALSE(utils::GetKey());
}

TEST(IdGenerator, AlphabetAndLength) {
  std::regex re("[a-zA-Z0-9]{6}");
  // regex_match needs the whole string to fit, so this checks the length too.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(utils::GenerateID(6), re));
  EXPECT_EQ(utils::GenerateID(0), "");
}

}  // namespace
