// The JSON lines agent command lines print during a turn, in each of the
// four formats, line by line as the session reads them, with the errors
// they report there and on their standard error.
#include "agents/aicmd/stream_parsers.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  (void)aicmd::LastErrorLine(rest);
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    (void)aicmd::ParseClaudeLine(line, "Claude");
    (void)aicmd::ParseClaudeLine(line, "Qwen");
    (void)aicmd::ParseGeminiLine(line);
    auto codex = aicmd::ParseCodexEvent(line);
    if (codex) (void)aicmd::ExtractCodexContent(*codex);
    (void)aicmd::ReadSystemLine(line, aicmd::RecordFormat::kClaude);
    (void)aicmd::ReadSystemLine(line, aicmd::RecordFormat::kGemini);
    for (const char* word : {"system", "result", "assistant", "message"}) (void)aicmd::HasTypeMarker(line, word);
    (void)aicmd::ReportedError(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return 0;
}
