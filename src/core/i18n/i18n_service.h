// Sets the language of the program's own texts, for the language route.
#pragma once

#include <string_view>

namespace i18n {

class I18nService {
 public:
  // Only the part before the first "-" counts: "pt-BR" selects "pt".
  void SetLanguage(std::string_view lang);
};

}  // namespace i18n
