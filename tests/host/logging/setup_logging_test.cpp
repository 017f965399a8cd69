/*
 * Sends two lines through the process-wide logger into app.log and matches the whole file, so a
 * stray or missing line fails too.
 */
#include "host/logging/setup_logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace {

TEST(SetupLogging, LinesGoToAppLogWithTimeAndSource) {
  testsupport::TempDir dir;
  host::SetupLogging(dir.path());
  utils::Logf("[Test] %s has %d items", "list", 3);
  utils::Log("100% plain, %d not a verb");
  // The outputs are global, so they are replaced with an empty list before the temporary folder
  // goes away.
  utils::SetLogOutputs({});

  auto text = utils::ReadFile(dir / "app.log");
  ASSERT_TRUE(text) << text.error().What();
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} setup_logging_test\.cpp:\d+: \[Test\] list has 3 items
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} setup_logging_test\.cpp:\d+: 100% plain, %d not a verb
)");
  EXPECT_TRUE(std::regex_match(*text, want)) << *text;
}

}  // namespace
