/*
 * Gives the shared records their text and JSON forms: a turn's failure becomes one message or a
 * plain error, and sessions, servers and dependencies become JSON objects. AIError::Error builds
 * the text that the other failure functions reuse, so an error reads the same by whichever route
 * it is reached.
 */
#include "agents/aicmd/interfaces.h"

#include "core/secrets/secret_mask.h"

namespace aicmd {

std::string AIError::Error() const {
  if (!wrapped) return message;
  return message + ": " + wrapped->What();
}

utils::Error AIError::AsError() const {
  if (!wrapped) return utils::Error(message);
  return utils::Error::WithCause(Error(), *wrapped);
}

utils::Error TurnFailure(const CommandResult& r) {
  // The error is read without a check, so a turn that succeeded must not be passed in. The login
  // case builds a fresh error from text alone; the other codes keep their cause through AsError.
  if (r.error->code == ErrorCode::kAuthRequired && !r.content.empty())
    return utils::Error(r.error->Error() + ": " + r.content);
  return r.error->AsError();
}

AIError NewAIError(ErrorCode code, std::string message, std::optional<utils::Error> cause) {
  return AIError{code, std::move(message), std::move(cause), false};
}

std::string SendFailure::Text() const {
  if (const auto* ai = std::get_if<AIError>(&cause)) return ai->Error();
  // Not an AIError, so the variant holds the plain error.
  return std::get<utils::Error>(cause).What();
}

utils::Json ToJson(const Session& s) {
  utils::Json j = utils::Json::object();
  j["ID"] = s.id;
  j["StartTime"] = s.start_time.Format();
  j["TurnCount"] = s.turn_count;
  // Unset gives null and an empty list gives [], which keeps "not reported yet" apart from "no
  // tools".
  j["Tools"] = s.tools ? utils::Json(*s.tools) : utils::Json(nullptr);
  if (s.mcp_servers) {
    utils::Json list = utils::Json::array();
    for (const auto& v : *s.mcp_servers) list.push_back(v);
    j["MCPServers"] = std::move(list);
  } else {
    j["MCPServers"] = nullptr;
  }
  return j;
}

std::string ShownMCPTarget(std::string_view command_or_url) {
  if (command_or_url.starts_with("http://") || command_or_url.starts_with("https://"))
    return secrets::MaskURL(command_or_url, secrets::URLQuery::kMask);
  return std::string(command_or_url);
}

utils::Json ToJson(const MCPServerInfo& s) {
  utils::Json j = utils::Json::object();
  j["name"] = s.name;
  j["transport"] = s.transport;
  j["url"] = ShownMCPTarget(s.url);  // listed to the UI
  j["command"] = s.command;
  j["status"] = s.status;
  j["tools"] = s.tools ? utils::Json(*s.tools) : utils::Json(nullptr);
  return j;
}

utils::Json ToJson(const DependencyInfo& d) {
  utils::Json j = utils::Json::object();
  j["name"] = d.name;
  j["installed"] = d.installed;
  j["version"] = d.version;
  j["installCommand"] = d.install_command;
  j["installHint"] = d.install_hint;
  return j;
}

}  // namespace aicmd
