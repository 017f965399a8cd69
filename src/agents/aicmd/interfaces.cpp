#include "agents/aicmd/interfaces.h"

#include "core/secrets/secret_mask.h"

namespace aicmd {

std::string AIError::Error() const {
  if (!Wrapped) return Message;
  return Message + ": " + Wrapped->What();
}

utils::Error AIError::AsError() const {
  if (!Wrapped) return utils::Error(Message);
  return utils::Error::WithCause(Error(), *Wrapped);
}

utils::Error TurnFailure(const CommandResult& r) {
  if (r.Error->Code == ErrorCode::kAuthRequired && !r.Content.empty())
    return utils::Error(r.Error->Error() + ": " + r.Content);
  return r.Error->AsError();
}

AIError NewAIError(ErrorCode code, std::string message, std::optional<utils::Error> cause) {
  return AIError{code, std::move(message), std::move(cause), false};
}

std::string SendFailure::Text() const {
  if (const auto* ai = std::get_if<AIError>(&cause)) return ai->Error();
  return std::get<utils::Error>(cause).What();
}

utils::Json ToJson(const Session& s) {
  utils::Json j = utils::Json::object();
  j["ID"] = s.ID;
  j["StartTime"] = s.StartTime.Format();
  j["TurnCount"] = s.TurnCount;
  j["Tools"] = s.Tools ? utils::Json(*s.Tools) : utils::Json(nullptr);
  if (s.MCPServers) {
    utils::Json list = utils::Json::array();
    for (const auto& v : *s.MCPServers) list.push_back(v);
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
  j["name"] = s.Name;
  j["transport"] = s.Transport;
  j["url"] = ShownMCPTarget(s.URL);  // listed to the UI
  j["command"] = s.Command;
  j["status"] = s.Status;
  j["tools"] = s.Tools ? utils::Json(*s.Tools) : utils::Json(nullptr);
  return j;
}

utils::Json ToJson(const DependencyInfo& d) {
  utils::Json j = utils::Json::object();
  j["name"] = d.Name;
  j["installed"] = d.Installed;
  j["version"] = d.Version;
  j["installCommand"] = d.InstallCommand;
  j["installHint"] = d.InstallHint;
  return j;
}

}  // namespace aicmd
