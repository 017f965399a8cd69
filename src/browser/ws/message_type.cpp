/*
 * Picks a single top-level string out of JSON text by streaming through it, and decides from such
 * strings whether a report ends a run. TypeReader does the catching, and each function starts a
 * new one for the key it wants. MessageType and IsRunEnd trust the result only if the whole text
 * parsed, while OversizeMessageId accepts what was caught before the text broke off. When a key is
 * repeated, its last occurrence counts.
 */
#include "browser/ws/message_type.h"

#include "core/model/run_status.h"
#include "utils/json.h"

namespace browser {
namespace {

// Follows the parse only far enough to catch one top-level string key;
// everything else is skipped as it streams past.
struct TypeReader {
  using Json = utils::Json;
  explicit TypeReader(std::string_view k) : wanted(k) {}
  std::string_view wanted;
  // It is 1 directly inside the top-level object. In a top-level list of objects the keys sit at
  // 2, so they do not match.
  int depth = 0;
  bool top_is_object = false;
  bool at_type = false;
  bool found = false;
  std::string type;

  void Value() { at_type = false; }
  bool null() { return Value(), true; }
  bool boolean(bool) { return Value(), true; }
  bool number_integer(Json::number_integer_t) { return Value(), true; }
  bool number_unsigned(Json::number_unsigned_t) { return Value(), true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(), true; }
  bool string(Json::string_t& s) {
    if (at_type) {
      type = std::move(s);
      found = true;
    }
    return Value(), true;
  }
  bool binary(Json::binary_t&) { return Value(), true; }
  bool start_object(std::size_t) {
    if (depth == 0) top_is_object = true;
    // A "type" whose value is an object or list is not a string type;
    // a later duplicate key may still set one.
    if (at_type) {
      found = false;
      type.clear();
    }
    at_type = false;
    ++depth;
    return true;
  }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) {
    if (at_type) {
      found = false;
      type.clear();
    }
    at_type = false;
    ++depth;
    return true;
  }
  bool end_array() { return --depth, true; }
  bool key(Json::string_t& k) {
    // With "type" wanted, {"a":{"type":"x"},"type":"y"} gives y, as the inner key is at depth 2.
    // Clearing the earlier catch makes {"type":"x","type":3} end with nothing found.
    at_type = depth == 1 && k == wanted;
    if (at_type) {
      found = false;
      type.clear();
    }
    return true;
  }
  // Stops the parse and makes sax_parse return false, but leaves what was already caught in place.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::string MessageType(std::string_view text) {
  TypeReader reader("type");
  // The last argument asks for strict parsing: text left over after the document is an error too,
  // and the result is then empty.
  bool ok = utils::Json::sax_parse(text.begin(), text.end(), &reader, utils::Json::input_format_t::json, true);
  if (!ok || !reader.top_is_object || !reader.found) return "";
  return reader.type;
}

namespace {

// The status matters only for task_status; the other two types end a run by themselves.
bool IsRunEnd(std::string_view type, std::string_view status) {
  if (type == "task_finish" || type == "task_completed") return true;
  return type == "task_status" && model::EndsTaskRun(status);
}

}  // namespace

bool IsRunEnd(const utils::Json& report) {
  if (!report.is_object()) return false;
  auto type = report.find("type");
  if (type == report.end() || !type->is_string()) return false;
  auto status = report.find("status");
  return IsRunEnd(type->get_ref<const std::string&>(),
                  status != report.end() && status->is_string() ? status->get_ref<const std::string&>() : "");
}

bool IsRunEnd(std::string_view text) {
  const std::string type = MessageType(text);
  // Only a task_status needs the second pass, which looks for its status.
  if (type != "task_status") return IsRunEnd(type, "");
  TypeReader reader("status");
  bool ok = utils::Json::sax_parse(text.begin(), text.end(), &reader, utils::Json::input_format_t::json, true);
  return ok && reader.found && IsRunEnd(type, reader.type);
}

std::string OversizeMessageId(std::string_view head, std::string_view tail) {
  TypeReader reader("messageId");
  // The head is cut short, so the parse ends in an error; a key read
  // before that point still counts.
  (void)utils::Json::sax_parse(head.begin(), head.end(), &reader, utils::Json::input_format_t::json, true);
  // A string cut off by the end of the head is a parse error and not a value, so an id found here
  // is complete.
  if (reader.found) return reader.type;
  if (!reader.top_is_object) return "";
  // The tail starts mid-document: the last "messageId": "..." in it.
  constexpr std::string_view kKey = "\"messageId\"";
  // For a tail ending in "messageId" : "a1"} the index moves 11 characters past the key, over the
  // space, the colon and the next space, and stops at the opening quote of "a1".
  size_t at = tail.rfind(kKey);
  if (at == std::string_view::npos) return "";
  size_t i = at + kKey.size();
  auto skip = [&] {
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t' || tail[i] == '\n' || tail[i] == '\r')) ++i;
  };
  skip();
  if (i >= tail.size() || tail[i] != ':') return "";
  ++i;
  skip();
  if (i >= tail.size() || tail[i] != '"') return "";
  // A backslash skips two characters so that an escaped quote does not end the string. That step
  // can pass the end of the tail, hence the >= check below.
  size_t end = i + 1;
  while (end < tail.size() && tail[end] != '"') end += tail[end] == '\\' ? 2 : 1;
  if (end >= tail.size()) return "";
  // The slice keeps both quotes, so it is a JSON string by itself and the parser resolves its
  // escapes.
  auto id = utils::ParseJson(tail.substr(i, end - i + 1));
  return id && id->is_string() ? id->get<std::string>() : "";
}

}  // namespace browser
