/*
 * Passes the chosen language straight on to the i18n module.
 */
#include "host/system/i18n_service.h"

#include "core/i18n/i18n.h"

namespace service {

void I18nService::SetLanguage(std::string_view lang) { i18n::SetLanguage(lang); }

}  // namespace service
