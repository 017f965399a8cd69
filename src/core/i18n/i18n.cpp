#include "core/i18n/i18n.h"

// Placeholder until the catalogue lands; keeps callers linking.
namespace i18n {
void RegisterTranslations(const std::string&, Table) {}
void SetLanguage(std::string_view) {}
std::string GetLanguage() { return "en"; }
std::string TArgs(std::string_view key, const std::vector<utils::FmtArg>&) {
  if (key == "common.cronInvalid") return "Cron expression format error";
  return std::string(key);
}
}  // namespace i18n
