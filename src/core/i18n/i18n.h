// The message catalogue and the current language. Services pass a message
// key and its arguments to T and get the text in the current language; a key
// missing there falls back to English, then to the key itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/format.h"

namespace i18n {

using Table = std::map<std::string, std::string>;

// Registers the built-in tables of every language; start-up calls it once.
// T and RegisterTranslations also run it on their first use, so a caller
// that runs before start-up still sees texts rather than bare keys, and an
// explicit registration is never overwritten by the built-in one.
void RegisterBuiltinTranslations();

// Stores (or replaces) the table of one language.
void RegisterTranslations(const std::string& code, Table table);
// Only the part before the first "-" counts, lower-cased: "zh-CN" gives
// "zh", "ZH" gives "zh". False, leaving the language as it was, when the
// program has no table for that code.
bool SetLanguage(std::string_view tag);
// The current code; "en" when it names no table, so that what goes out as
// a header is always one of the program's languages.
std::string GetLanguage();

std::string TArgs(std::string_view key, const std::vector<utils::FmtArg>& args);

template <class... A>
std::string T(std::string_view key, const A&... args) {
  return TArgs(key, std::vector<utils::FmtArg>{utils::FmtArg(args)...});
}

}  // namespace i18n
