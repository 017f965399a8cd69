#include "core/i18n/i18n_service.h"

#include "core/i18n/i18n.h"

namespace i18n {

void I18nService::SetLanguage(std::string_view lang) { i18n::SetLanguage(lang); }

}  // namespace i18n
