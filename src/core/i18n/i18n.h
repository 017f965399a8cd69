// The message catalogue and the current language. Services pass a message
// key and its arguments to T and get the text in the current language.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/format.h"

namespace i18n {

using Table = std::map<std::string, std::string>;

void RegisterTranslations(const std::string& code, Table table);
void SetLanguage(std::string_view tag);
std::string GetLanguage();

std::string TArgs(std::string_view key, const std::vector<utils::FmtArg>& args);

template <class... A>
std::string T(std::string_view key, const A&... args) {
  return TArgs(key, std::vector<utils::FmtArg>{utils::FmtArg(args)...});
}

}  // namespace i18n
