/*
 * Switches the catalogue's language; a refusal is worded in the language still current.
 */
#include "core/i18n/i18n_service.h"

#include "core/i18n/i18n.h"
#include "utils/log_mask.h"

namespace i18n {

utils::Result<void> I18nService::SetLanguage(std::string_view lang) {
  if (!i18n::SetLanguage(lang)) return utils::Fail(T("UnsupportedLanguage", utils::QuoteCut(lang, 64)));
  return {};
}

}  // namespace i18n
