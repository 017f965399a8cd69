// A fresh rpa.db and key file in a temporary configuration folder for each
// test, plus small helpers for looking at rows directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/database.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"

namespace dbtest {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetKeyFileForTesting();
    utils::InitKeyFile(home_.AppDir());
    // Start-up makes the key before any service runs.
    ASSERT_TRUE(utils::GetKey());
    ASSERT_TRUE(db::InitDB(DbPath()));
  }
  void TearDown() override { utils::ResetKeyFileForTesting(); }

  std::filesystem::path DbPath() const { return home_.AppDir() / "rpa.db"; }

  // Runs raw SQL (fixture set-up only).
  void Exec(const std::string& sql) {
    auto r = db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Raw().exec(sql);
      return {};
    });
    ASSERT_TRUE(r) << r.error().What();
  }
  // The first column of the first row as text; "<null>" for NULL, "<none>"
  // for no row.
  std::string Scalar(const std::string& sql) {
    auto r = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
      db::Stmt s = c.Prepare(sql);
      if (!s.Step()) return std::string("<none>");
      return s.Col(0).isNull() ? std::string("<null>") : s.Col(0).getString();
    });
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : "";
  }

  testsupport::ConfigHome home_;
};

}  // namespace dbtest
