// Sets the language of the program's own texts, for the language route.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace i18n {

class I18nService {
 public:
  // Only the part before the first "-" counts: "pt-BR" selects "pt". A
  // language the program has no texts for is refused.
  utils::Result<void> SetLanguage(std::string_view lang);
};

}  // namespace i18n
