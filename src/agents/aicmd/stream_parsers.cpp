/*
 * Turns the JSON lines that agents print into answer text, thread ids, tool lists and error
 * messages. The turn line readers are strict: a line goes through ParseObject and a decoder, and a
 * field of the wrong kind fails it, even one whose value is then dropped. ReportedError and
 * ReadSystemLine are lenient and give nothing for a line they cannot read. A valid line without
 * answer text yields an empty string, so empty and failed are different outcomes. LastErrorLine
 * works on plain standard error text instead. No state is kept between calls.
 */
#include "agents/aicmd/stream_parsers.h"

#include <algorithm>
#include <cctype>

#include "utils/format.h"
#include "utils/text.h"

namespace aicmd {
namespace {

enum class Kind { kString, kBool, kObject, kArray, kAny };

// The value under `key`: the exact key first, else one that differs only in
// letter case. Null counts as absent.
const utils::Json* Field(const utils::Json& obj, std::string_view key) {
  const utils::Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // An exact key ends the search even when it is null: {"Type":"a","type":null} counts as
    // absent, although "Type" would match by letter case.
    if (it.key() == key) return it->is_null() ? nullptr : &*it;
    if (!folded && utils::EqualFold(it.key(), key)) folded = &*it;
  }
  return folded && !folded->is_null() ? folded : nullptr;
}

bool Fits(const utils::Json& v, Kind k) {
  switch (k) {
    case Kind::kString:
      return v.is_string();
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kObject:
      return v.is_object();
    case Kind::kArray:
      return v.is_array();
    case Kind::kAny:
      return true;
  }
  return false;
}

// The wording completes the type mismatch messages that Get builds.
const char* Expected(Kind k) {
  switch (k) {
    case Kind::kString:
      return "a string";
    case Kind::kBool:
      return "a boolean";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
    case Kind::kAny:
      return "any value";
  }
  return "";
}

// Reads `key` of `obj` as a value of kind `k`; a present value of another
// kind is the decoder's error, named by its path from the line's top (`at`
// is the path of `obj`, empty at the top).
utils::Result<const utils::Json*> Get(const utils::Json& obj, std::string_view key, Kind k, std::string_view at = {}) {
  // A null pointer is a success and means absent. Otherwise the result points into `obj` and is
  // valid only as long as `obj` lives. A mismatch on key "type" under "item" is reported as
  // "item.type", at the top as "type".
  const utils::Json* v = Field(obj, key);
  if (v && !Fits(*v, k))
    return utils::Fail(
        utils::TypeMismatch(at.empty() ? std::string(key) : utils::Format("%s.%s", at, key), *v, Expected(k)));
  return v;
}

// An absent or null value gives an empty string, so callers cannot tell it from one that was sent
// empty.
utils::Result<std::string> GetString(const utils::Json& obj, std::string_view key, std::string_view at = {}) {
  VELK_ASSIGN_OR_RETURN(const utils::Json* v, Get(obj, key, Kind::kString, at));
  return v ? v->get<std::string>() : std::string();
}

utils::Result<std::optional<std::vector<std::string>>> GetStringList(const utils::Json& obj, std::string_view key) {
  VELK_ASSIGN_OR_RETURN(const utils::Json* v, Get(obj, key, Kind::kArray));
  // No list at all stays distinct from an empty list; ReadSystemLine later treats the two the same
  // for tools, but the decoder does not decide that.
  if (!v) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (size_t i = 0; i < v->size(); ++i) {
    const utils::Json& e = (*v)[i];
    // A null element becomes an empty string rather than being skipped, so the others keep their
    // positions.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    // The error names the element: a number in third place of "tools" is reported as "tools[2]".
    if (!e.is_string()) return utils::Fail(utils::TypeMismatch(utils::Format("%s[%d]", key, i), e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return std::optional(std::move(out));
}

utils::Result<utils::Json> ParseObject(std::string_view line) {
  VELK_ASSIGN_OR_RETURN(utils::Json doc, utils::ParseJson(line));
  // Valid JSON such as 42 or [] is refused as well, because the decoders look up keys and need an
  // object.
  if (!doc.is_object()) return utils::Fail(utils::TypeMismatch("stream record", doc, "an object"));
  return doc;
}

// Fields every record shares with a system line.
struct Common {
  std::optional<std::vector<std::string>> tools;
  // The entries are kept as they came; only the list itself is checked to be an array.
  std::optional<std::vector<utils::Json>> mcp_servers;
};

utils::Result<Common> ReadCommon(const utils::Json& obj) {
  Common c;
  VELK_ASSIGN_OR_RETURN(c.tools, GetStringList(obj, "tools"));
  VELK_ASSIGN_OR_RETURN(const utils::Json* servers, Get(obj, "mcp_servers", Kind::kArray));
  // Copied, because the document these elements belong to does not outlive the decoding.
  if (servers) c.mcp_servers = std::vector<utils::Json>(servers->begin(), servers->end());
  return c;
}

// g++ 12's std::expected has no and_then.
template <class F>
auto Decoded(std::string_view line, F decode) -> decltype(decode(std::declval<const utils::Json&>())) {
  auto obj = ParseObject(line);
  if (!obj) return std::unexpected(obj.error());
  // The document is destroyed when this returns, so `decode` must copy what it keeps; a pointer
  // obtained from Get would dangle.
  return decode(*obj);
}

struct ClaudeRecord {
  std::string type;
  std::string result;
  // Tells a record without a message from one whose message holds no text.
  bool has_message = false;
  std::string text;  // the message's text blocks joined
  Common common;
};

utils::Result<ClaudeRecord> DecodeClaude(const utils::Json& obj) {
  ClaudeRecord r;
  VELK_ASSIGN_OR_RETURN(r.type, GetString(obj, "type"));
  // Read for the check alone: the value is dropped, but a subtype that is not a string fails the
  // line. The other bare VELK_TRY calls in the decoders work the same way.
  VELK_TRY(GetString(obj, "subtype"));
  VELK_TRY(Get(obj, "is_error", Kind::kBool));
  VELK_ASSIGN_OR_RETURN(r.result, GetString(obj, "result"));
  VELK_ASSIGN_OR_RETURN(const utils::Json* msg, Get(obj, "message", Kind::kObject));
  if (msg) {
    r.has_message = true;
    VELK_TRY(GetString(*msg, "id", "message"));
    VELK_TRY(GetString(*msg, "role", "message"));
    VELK_ASSIGN_OR_RETURN(const utils::Json* content, Get(*msg, "content", Kind::kArray, "message"));
    if (content) {
      for (size_t i = 0; i < content->size(); ++i) {
        const utils::Json& block = (*content)[i];
        const std::string at = utils::Format("message.content[%d]", i);
        // A null block is passed over, while any other block that is not an object fails the whole
        // line.
        if (block.is_null()) continue;
        if (!block.is_object()) return utils::Fail(utils::TypeMismatch(at, block, "an object"));
        VELK_ASSIGN_OR_RETURN(std::string type, GetString(block, "type", at));
        VELK_ASSIGN_OR_RETURN(std::string text, GetString(block, "text", at));
        // Blocks are joined without a separator, so "Hel" and "lo" give "Hello". Blocks of other
        // types add nothing, yet their "text" must still be a string if present.
        if (type == "text" && !text.empty()) r.text += text;
      }
    }
  }
  VELK_ASSIGN_OR_RETURN(r.common, ReadCommon(obj));
  return r;
}

struct GeminiRecord {
  std::string type, content, role;
  Common common;
};

utils::Result<GeminiRecord> DecodeGemini(const utils::Json& obj) {
  GeminiRecord r;
  VELK_ASSIGN_OR_RETURN(r.type, GetString(obj, "type"));
  VELK_ASSIGN_OR_RETURN(r.content, GetString(obj, "content"));
  // The kind is checked but the value is not kept, so partial and whole messages are handled
  // alike.
  VELK_TRY(Get(obj, "delta", Kind::kBool));
  VELK_ASSIGN_OR_RETURN(r.role, GetString(obj, "role"));
  VELK_ASSIGN_OR_RETURN(r.common, ReadCommon(obj));
  return r;
}

}  // namespace

// A plain substring test, cheaper than parsing. It expects no space after the colon, so {"type":
// "system"} does not match, and it also matches a nested object; a hit is therefore only a hint.
bool HasTypeMarker(std::string_view raw, std::string_view word) {
  std::string marker = "\"type\":\"";
  marker += word;
  marker += '"';
  return raw.find(marker) != std::string_view::npos;
}

// The caller passes the error prefix because Claude Code and Qwen Code lines share this parser.
utils::Result<std::string> ParseClaudeLine(std::string_view line, std::string_view error_context) {
  line = utils::TrimView(line);
  if (line.empty()) return std::string();
  auto rec = Decoded(line, DecodeClaude);
  if (!rec) return utils::Fail(utils::Error::Wrap(error_context, rec.error()));
  if (rec->type == "result") return rec->result;
  // Text is taken from assistant messages and the result record only; other types give an empty
  // string, so an unknown record does not break a turn.
  if (rec->type == "assistant" && rec->has_message) return rec->text;
  return std::string();
}

utils::Result<std::string> ParseGeminiLine(std::string_view line) {
  line = utils::TrimView(line);
  if (line.empty()) return std::string();
  auto rec = Decoded(line, DecodeGemini);
  if (!rec) return utils::Fail(utils::Error::Wrap("failed to unmarshal gemini response", rec.error()));
  // The role test keeps out messages that are not the agent's, such as a prompt repeated with the
  // role "user".
  if (rec->type == "message" && !rec->content.empty() && (rec->role == "assistant" || rec->role == "model"))
    return rec->content;
  return std::string();
}

// Has three outcomes: an event, an empty optional for a blank line, and an error for a line that
// does not decode.
utils::Result<std::optional<CodexEvent>> ParseCodexEvent(std::string_view line) {
  line = utils::TrimView(line);
  if (line.empty()) return std::optional<CodexEvent>();
  auto decode = [](const utils::Json& obj) -> utils::Result<CodexEvent> {
    CodexEvent ev;
    VELK_ASSIGN_OR_RETURN(ev.type, GetString(obj, "type"));
    VELK_ASSIGN_OR_RETURN(ev.message, GetString(obj, "message"));
    VELK_ASSIGN_OR_RETURN(ev.thread_id, GetString(obj, "thread_id"));
    VELK_ASSIGN_OR_RETURN(const utils::Json* item, Get(obj, "item", Kind::kObject));
    if (item) {
      CodexItem it;
      VELK_TRY(GetString(*item, "id", "item"));
      VELK_ASSIGN_OR_RETURN(it.type, GetString(*item, "type", "item"));
      VELK_ASSIGN_OR_RETURN(it.text, GetString(*item, "text", "item"));
      // An item's content must be a string here, unlike the array of blocks in a Claude message.
      VELK_ASSIGN_OR_RETURN(it.content, GetString(*item, "content", "item"));
      VELK_TRY(GetString(*item, "role", "item"));
      VELK_TRY(GetString(*item, "status", "item"));
      ev.item = std::move(it);
    }
    VELK_ASSIGN_OR_RETURN(const utils::Json* err, Get(obj, "error", Kind::kObject));
    if (err) {
      VELK_TRY(GetString(*err, "type", "error"));
      VELK_TRY(GetString(*err, "code", "error"));
      VELK_ASSIGN_OR_RETURN(std::string message, GetString(*err, "message", "error"));
      ev.error_message = std::move(message);
    }
    VELK_ASSIGN_OR_RETURN(const utils::Json* meta, Get(obj, "metadata", Kind::kObject));
    if (meta) VELK_TRY(GetString(*meta, "model", "metadata"));
    return ev;
  };
  auto ev = Decoded(line, decode);
  if (!ev) return utils::Fail(utils::Error::Wrap("failed to parse Codex event", ev.error()));
  return std::optional(std::move(*ev));
}

std::string ExtractCodexContent(const std::optional<CodexEvent>& ev) {
  if (!ev) return {};
  // The item is tried first, its text before its content: an agent_message with empty text and
  // content "done" gives "done". If both are empty, or the item is of another type, the event's
  // own message is tried next.
  if (ev->item && (ev->item->type == "agent_message" || ev->item->type == "assistant_message")) {
    if (!ev->item->text.empty()) return ev->item->text;
    if (!ev->item->content.empty()) return ev->item->content;
  }
  if (!ev->message.empty() && (ev->type == "message" || ev->type == "final")) return ev->message;
  return {};
}

utils::Result<TurnLine> ReadClaudeTurnLine(std::string_view line) {
  VELK_ASSIGN_OR_RETURN(std::string text, ParseClaudeLine(line, "Failed to parse Claude response"));
  // The thread id stays empty; only the Codex reader fills it.
  return TurnLine{std::move(text), {}};
}

utils::Result<TurnLine> ReadQwenTurnLine(std::string_view line) {
  VELK_ASSIGN_OR_RETURN(std::string text, ParseClaudeLine(line, "Failed to parse Qwen response"));
  return TurnLine{std::move(text), {}};
}

utils::Result<TurnLine> ReadGeminiTurnLine(std::string_view line) {
  VELK_ASSIGN_OR_RETURN(std::string text, ParseGeminiLine(line));
  return TurnLine{std::move(text), {}};
}

utils::Result<TurnLine> ReadCodexTurnLine(std::string_view line) {
  VELK_ASSIGN_OR_RETURN(std::optional<CodexEvent> ev, ParseCodexEvent(line));
  TurnLine out;
  out.text = ExtractCodexContent(ev);
  // Passed on whether or not the event has text, since an event may carry just the id.
  if (ev) out.thread_id = ev->thread_id;
  return out;
}

std::optional<Reported> ReportedError(std::string_view line) {
  line = utils::TrimView(line);
  // Ordinary output that is not a JSON object is turned away before any parsing.
  if (!line.starts_with('{')) return std::nullopt;
  auto doc = utils::ParseJson(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const utils::Json& obj = *doc;
  auto text = [](const utils::Json& o, std::string_view key) -> std::string {
    // The object test matters for the elements of "errors" and for "error" itself, which may be of
    // any kind.
    const utils::Json* v = o.is_object() ? Field(o, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // An error object's message, or an error given as text.
  auto error_text = [&]() -> std::string {
    const utils::Json* err = Field(obj, "error");
    if (!err) return {};
    return err->is_string() ? err->get<std::string>() : text(*err, "message");
  };
  const std::string type = text(obj, "type");
  Reported out;
  if (type == "result") {
    const utils::Json* is_error = Field(obj, "is_error");
    // Either sign is enough: with "is_error" false and "status" "error" the result still counts as
    // failed.
    const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) || text(obj, "status") == "error";
    if (!failed) return std::nullopt;
    out.failed_result = true;
    out.message = error_text();
    if (out.message.empty()) out.message = text(obj, "result");
    // The list is used only when neither the error nor the result gave text. Empty entries are
    // left out, so "a", "" and "b" become "a; b".
    if (const utils::Json* errors = Field(obj, "errors"); out.message.empty() && errors && errors->is_array()) {
      for (const auto& e : *errors) {
        const std::string one = e.is_string() ? e.get<std::string>() : text(e, "message");
        if (!one.empty()) out.message += (out.message.empty() ? "" : "; ") + one;
      }
    }
  } else if (type == "error") {
    out.message = text(obj, "message");
    // The event's own message comes first and the nested error is the fallback, the reverse of a
    // failed result, where the error is asked first.
    if (out.message.empty()) out.message = error_text();
  } else if (type == "turn.failed") {
    out.message = error_text();
  } else if (type == "system" && text(obj, "subtype") == "api_retry") {
    // Claude Code retries a refused request for minutes, saying so on
    // each attempt: what the user needs when the time limit ends the turn.
    out.message = error_text();
    // With status 503, message "Busy", attempt 2 and max_retries 10, the text grows to "API error
    // 503: Busy" and then to "API error 503: Busy (attempt 2 of 10)".
    const utils::Json* status = Field(obj, "error_status");
    if (status && status->is_number_integer())
      out.message = utils::Format("API error %d: %s", status->get<int>(), out.message);
    const utils::Json* attempt = Field(obj, "attempt");
    const utils::Json* max = Field(obj, "max_retries");
    if (!out.message.empty() && attempt && max && attempt->is_number_integer() && max->is_number_integer())
      out.message += utils::Format(" (attempt %d of %d)", attempt->get<int>(), max->get<int>());
  }
  // Without text there is nothing to show, so even a failed result gives nullopt here; callers
  // must not take nullopt as proof of success.
  if (out.message.empty()) return std::nullopt;
  return out;
}

// Walks the text from its last line upwards and returns the first line that holds one of the
// words, or else the lowest line that was not skipped. For "Error: bad key", "retrying" and "}" it
// skips the brace, keeps "retrying" as the fallback and returns "Error: bad key". Empty input
// gives an empty string.
std::string LastErrorLine(std::string_view stderr_text) {
  static constexpr std::string_view kWords[] = {"error",   "fail",    "cannot",       "can't",        "denied",
                                                "refused", "invalid", "unauthorized", "not logged in"};
  std::string_view fallback;
  size_t end = stderr_text.size();
  while (end > 0) {
    // For "ab\ncd", end is 5, the newline is at 2 and the line starts at 3; end then becomes 2, so
    // the next round reads "ab" and stops at 0. The loop condition keeps end - 1 from wrapping.
    size_t start = stderr_text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = utils::TrimView(stderr_text.substr(start, end - start));
    end = start == 0 ? 0 : start - 1;
    // Stack frames and the closing lines of a dumped object say nothing.
    if (line.empty() || line.starts_with("at ") || line == "}" || line == "]" || line.ends_with(": <unknown>"))
      continue;
    // The words are in lower case, so the search runs on a lowered copy while the line is returned
    // with its own letters.
    const std::string lower = utils::Lower(line);
    for (std::string_view w : kWords)
      if (lower.find(w) != std::string::npos) return std::string(line);
    // Set once only, so lines further up do not replace the lowest one.
    if (fallback.empty()) fallback = line;
  }
  return std::string(fallback);
}

std::optional<SystemReport> ReadSystemLine(std::string_view raw, RecordFormat format) {
  // Most of the cost is in parsing, so lines without the marker are dropped first.
  if (!HasTypeMarker(raw, "system")) return std::nullopt;
  auto obj = ParseObject(utils::TrimView(raw));
  if (!obj) return std::nullopt;
  std::optional<Common> common;
  // The decoders are as strict here as for a turn, but a failure leaves `common` empty and the
  // line is passed over without an error.
  if (format == RecordFormat::kClaude) {
    if (auto r = DecodeClaude(*obj)) common = std::move(r->common);
  } else if (auto r = DecodeGemini(*obj)) {
    common = std::move(r->common);
  }
  if (!common) return std::nullopt;
  SystemReport report;
  // An empty tool list counts as not reported, whereas an empty server list is kept:
  // {"tools":[],"mcp_servers":[]} gives a report with servers only.
  if (common->tools && !common->tools->empty()) report.tools = std::move(common->tools);
  report.mcp_servers = std::move(common->mcp_servers);
  if (!report.tools && !report.mcp_servers) return std::nullopt;
  return report;
}

}  // namespace aicmd
