/*
 * Checks how a crash becomes an entry in logs/crash.log, a report to the cloud and, where nobody
 * supervises the process, a fresh copy of the program. Calls that end the process run in a forked
 * death-test child, so their effects are observed through files in a temporary folder rather than
 * through memory. The role variable in the environment decides who restarts, and the tests replace
 * the restart image with a small shell command that leaves a mark.
 */
#include "host/process/crash_log_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "host/process/helper_process.h"
#include "host/process/supervisor.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Appends each posted report to a file, so a forked death-test child
// leaves a trace the test can read; then fails or hangs as told.
class FilePoster : public CloudPoster {
 public:
  enum class Then { kOk, kFail, kHang };
  FilePoster(std::filesystem::path file, Then then) : file_(std::move(file)), then_(then) {}
  utils::Result<void> Post(const std::string& path, const utils::Json& payload) override {
    // The file is read and written back whole with the new line added, so several posts would stay
    // in order, each as "<path> <json>".
    auto old = utils::ReadFile(file_);
    utils::WriteFile(file_, old.value_or("") + path + " " + utils::DumpJson(payload) + "\n");
    // The report is already on disk before the hang or the failure, so the attempt is recorded
    // whatever follows.
    if (then_ == Then::kHang) std::this_thread::sleep_for(1h);
    if (then_ == Then::kFail) return utils::Fail("request failed: connection refused");
    return {};
  }

 private:
  std::filesystem::path file_;
  Then then_;
};

// Compares one whole entry, with the time stamp checked for its shape only. The arguments are the
// text expected in the file, so escapes must be given in their written form. A failed ASSERT here
// leaves this helper, not the calling test.
void ExpectEntry(const std::string& text, const std::string& message, const std::string& url, const std::string& agent,
                 const std::string& stack) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, stamp)) << text;
  EXPECT_EQ(text.substr(m.length()), message + "\nURL: " + url + "\nUserAgent: " + agent + "\nStack:\n" + stack + "\n" +
                                         std::string(32, '-') + "\n");
}

TEST(CrashLogServiceTest, EntriesAreAppendedInTheLogFormat) {
  testsupport::TempDir dir;
  auto svc = NewCrashLogService(dir.path(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
  // Creating the service makes the folder, but the file appears with the first entry.
  EXPECT_FALSE(std::filesystem::exists(svc->log_file_path()));

  svc->LogCrash({"TypeError: x is undefined", "at a (app.js:1)\nat b (app.js:2)", "ui", "http://127.0.0.1:9345/#/",
                 "Mozilla/5.0", "2025-01-01T00:00:00Z"});
  std::string first = *utils::ReadFile(dir / "logs" / "crash.log");
  ExpectEntry(first, "TypeError: x is undefined", "http://127.0.0.1:9345/#/", "Mozilla/5.0",
              "at a (app.js:1)\\nat b (app.js:2)");

  svc->LogCrash({"second", "", "", "", "", ""});
  std::string both = *utils::ReadFile(dir / "logs" / "crash.log");
  // The first entry must be an untouched prefix, which proves appending; the rest is then checked
  // as an entry by itself.
  ASSERT_EQ(both.rfind(first, 0), 0u);
  ExpectEntry(both.substr(first.size()), "second", "", "", "");

  // A missing folder is made again by the next start.
  std::filesystem::remove_all(dir / "logs");
  NewCrashLogService(dir.path(), nullptr)->LogCrash({"third", "", "", "", "", ""});
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "crash.log"));
}

// Any local caller can report: no field, the stack included, can make a
// line that reads as an entry of its own, nor write text that reads as an
// escape (a backslash is escaped too).
TEST(CrashLogServiceTest, ControlCharactersAreEscapedInEveryField) {
  testsupport::TempDir dir;
  auto svc = NewCrashLogService(dir.path(), nullptr);
  const std::string forged = "\n[2025-01-01T00:00:00Z] forged\nURL: x\nUserAgent: y\nStack:\n\n" + std::string(32, '-');
  // The forged text is placed in both the message and the stack, and its line breaks would
  // otherwise start a second entry. The url mixes a literal backslash followed by r with a real
  // carriage return, which must come out differently: "\\r" with a doubled backslash and "\r" with
  // a single one.
  svc->LogCrash({"boom" + forged + "\x1b[31m", "at a\n\tat b\r\x07" + forged, "", "u\\r\rv", "agent\x7f", ""});
  const std::string text = *utils::ReadFile(svc->log_file_path());
  const std::string escaped =
      "\\n[2025-01-01T00:00:00Z] forged\\nURL: x\\nUserAgent: y\\nStack:\\n\\n" + std::string(32, '-');
  ExpectEntry(text, "boom" + escaped + "\\x1b[31m", "u\\\\r\\rv", "agent\\x7f", "at a\\n\\tat b\\r\\a" + escaped);
  // Six line breaks are the entry's own: message, URL, UserAgent, the Stack heading, the stack and
  // the dashes. One more would mean that a field broke out of its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

TEST(CrashLogServiceTest, TheLogRotatesBeforeItOutgrowsItsLimit) {
  testsupport::TempDir dir;
  CrashLogService::Options opts;
  // An entry here takes roughly 190 bytes, so two need about 380 and a third would reach about
  // 570.
  opts.max_log_bytes = 500;  // two entries fit, a third does not
  auto svc = NewCrashLogService(dir.path(), nullptr, opts);
  const std::filesystem::path log = svc->log_file_path(), old = dir / "logs" / "crash.log.1";
  svc->LogCrash({"first", std::string(100, 's'), "", "", "", ""});
  svc->LogCrash({"second", std::string(100, 's'), "", "", "", ""});
  EXPECT_FALSE(std::filesystem::exists(old));
  svc->LogCrash({"third", std::string(100, 's'), "", "", "", ""});
  ASSERT_TRUE(std::filesystem::exists(old));
  // Matching "] second" up to the line break ties the search to an entry's first line, where the
  // message follows the stamp.
  EXPECT_NE(utils::ReadFile(old)->find("] second\n"), std::string::npos);
  EXPECT_EQ(utils::ReadFile(log)->find("] first\n"), std::string::npos);
  EXPECT_NE(utils::ReadFile(log)->find("] third\n"), std::string::npos);
  EXPECT_LE(std::filesystem::file_size(log), 500u);

  // The next rotation replaces the older copy.
  svc->LogCrash({"fourth", std::string(100, 's'), "", "", "", ""});
  // The log holds the third and fourth entries by now, so the fifth pushes both into crash.log.1
  // over the first and second.
  svc->LogCrash({"fifth", std::string(100, 's'), "", "", "", ""});
  EXPECT_EQ(utils::ReadFile(old)->find("] second\n"), std::string::npos);
  EXPECT_NE(utils::ReadFile(old)->find("] fourth\n"), std::string::npos);
}

TEST(CrashLogServiceTest, ReportJsonKeys) {
  CrashReport r{"m", "s", "c", "u", "a", "t"};
  EXPECT_EQ(utils::DumpJson(ToJson(r)),
            R"({"message":"m","stack":"s","component":"c","url":"u","userAgent":"a","time":"t"})");
  CrashReport back;
  // Reading back must use the same keys as writing; user_agent is the field whose JSON name
  // differs from its C++ name.
  ASSERT_TRUE(ReadJson(ToJson(r), back));
  EXPECT_EQ(back.user_agent, "a");
}

TEST(CrashLogServiceTest, PanicValueText) {
  EXPECT_EQ(PanicValueText(std::make_exception_ptr(std::runtime_error("index out of range"))), "index out of range");
  EXPECT_EQ(PanicValueText(std::make_exception_ptr(std::string("boom"))), "boom");
  // A standard exception gives its what() text and a thrown string gives itself; an int has no
  // text to take, so a fixed phrase stands in.
  EXPECT_EQ(PanicValueText(std::make_exception_ptr(42)), "unknown panic");
}

// Sets or clears the supervised-child variable for one scope and puts the former state back at the
// end. It has to outlive the EXPECT_EXIT call, since the forked child inherits the environment of
// that moment. The environment is shared by the whole process, so a leftover value would change
// the role in later tests.
class ScopedChildRole {
 public:
  explicit ScopedChildRole(bool child) {
    if (const char* v = std::getenv(host::kChildEnvVar)) old_ = v;
    if (child)
      ::setenv(host::kChildEnvVar, "1", 1);
    else
      ::unsetenv(host::kChildEnvVar);
  }
  ~ScopedChildRole() {
    if (old_)
      ::setenv(host::kChildEnvVar, old_->c_str(), 1);
    else
      ::unsetenv(host::kChildEnvVar);
  }

 private:
  // Empty means the variable was not set, so the destructor unsets it instead of leaving an empty
  // value.
  std::optional<std::string> old_;
};

TEST(CrashLogServiceDeathTest, SupervisedChildRecordsReportsAndExitsWithoutACopy) {
  testsupport::TempDir dir;
  ScopedChildRole child(true);
  auto restarted = dir / "restarted";
  CrashLogService::Options opts;
  opts.restart_image = [&]() -> utils::Result<ProcessImage> {
    // With sh -c the word after the script becomes $0 and the path becomes $1, so a started copy
    // would create the file "restarted".
    return ProcessImage{"/bin/sh", {"-c", ": > \"$1\"", "sh", restarted.string()}};
  };
  auto svc = NewCrashLogService(dir.path(), std::make_shared<FilePoster>(dir / "posted", FilePoster::Then::kOk), opts);

  EXPECT_EXIT(svc->HandlePanic(std::make_exception_ptr(std::runtime_error("nil map"))), testing::ExitedWithCode(1), "");

  std::string log = *utils::ReadFile(svc->log_file_path());
  EXPECT_NE(log.find("] nil map\nURL: app-panic\nUserAgent: desktop-client\nStack:\n"), std::string::npos) << log;
  auto posted = utils::ReadFile(dir / "posted");
  ASSERT_TRUE(posted.has_value());
  // The JSON starts after the first blank, because the posted path itself holds none.
  auto report = utils::ParseJson(posted->substr(posted->find(' ') + 1));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(posted->substr(0, posted->find(' ')), "/crash-logs");
  EXPECT_EQ((*report)["message"], "nil map");
  EXPECT_EQ((*report)["component"], "client-main");
  EXPECT_FALSE((*report)["stack"].get<std::string>().empty());
  // A copy would run on its own after the child's exit, so the check waits a little before
  // trusting that the file is absent.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(restarted));  // the supervisor restarts it
}

TEST(CrashLogServiceDeathTest, UnsupervisedProcessRestartsItselfWhateverTheCloudDoes) {
  for (auto then : {FilePoster::Then::kFail, FilePoster::Then::kHang}) {
    testsupport::TempDir dir;
    ScopedChildRole child(false);
    auto restarted = dir / "restarted";
    CrashLogService::Options opts;
    // The hanging poster sleeps for an hour, so this limit is what lets the panic go on to the
    // restart.
    opts.report_timeout = 100ms;
    opts.restart_image = [&]() -> utils::Result<ProcessImage> {
      return ProcessImage{"/bin/sh",
                          {"-c", "printf '%s|' \"$@\" > \"$0\"", restarted.string(), "velkhub://token/abc", "--x"}};
    };
    auto svc = NewCrashLogService(dir.path(), std::make_shared<FilePoster>(dir / "posted", then), opts);

    EXPECT_EXIT(svc->HandlePanic("boom"), testing::ExitedWithCode(1), "");

    // The new process outlives the child that started it, so its output may come after EXPECT_EXIT
    // has returned.
    EXPECT_EQ(testsupport::WaitForFile(restarted), "velkhub://token/abc|--x|");
    EXPECT_NE(utils::ReadFile(svc->log_file_path())->find("] boom\n"), std::string::npos);
  }
}

TEST(CrashLogServiceTest, PanicReturnsWhenNoCopyCanBeStarted) {
  testsupport::TempDir dir;
  ScopedChildRole child(false);
  CrashLogService::Options opts;
  opts.restart_image = []() -> utils::Result<ProcessImage> { return ProcessImage{"/nonexistent/velk-agent", {}}; };
  auto svc = NewCrashLogService(dir.path(), nullptr, opts);
  // Called in the test process itself, with no death test around it: were HandlePanic to exit
  // here, the whole test run would end. The entry is still written although no copy starts.
  svc->HandlePanic("boom");
  EXPECT_TRUE(std::filesystem::exists(svc->log_file_path()));
}

TEST(CrashLogServiceTest, CurrentProcessImageIsOurs) {
  auto image = CurrentProcessImage();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(std::filesystem::path(image->executable).filename(), "host_tests");
  auto argv = ::testing::internal::GetArgvs();
  // GetArgvs keeps the command line from before gtest strips its own flags, so a filtered run
  // still compares equal. The program name is left out because the image holds it separately.
  EXPECT_EQ(image->args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

}  // namespace
}  // namespace host
