/*
 * Holds one text table per language and the current language behind a shared lock, and turns a key
 * with arguments into text. The public functions first make sure that the built-in tables are
 * registered, which happens once, so they can be called in any order. Lookups share the lock,
 * while storing a table or switching language takes it alone.
 */
#include "core/i18n/i18n.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/i18n/locales/locales.h"
#include "utils/text.h"

namespace i18n {

namespace {

struct Catalogue {
  std::shared_mutex lock;  // over tables and language
  std::map<std::string, Table, std::less<>> tables;
  std::string language = "en";
};

Catalogue& Cat() {
  // Never destroyed: T may run on threads still alive at exit.
  static Catalogue* c = new Catalogue();
  return *c;
}

std::once_flag builtin_once;

// Replaces the whole table of a language; keys missing from the new one are not kept from the old.
void StoreTable(const std::string& code, Table table) {
  auto& c = Cat();
  std::unique_lock lock(c.lock);
  c.tables[code] = std::move(table);
}

void RegisterBuiltins() {
  StoreTable("ar", locales::Arabic());
  StoreTable("de", locales::German());
  StoreTable("en", locales::English());
  StoreTable("es", locales::Spanish());
  StoreTable("fr", locales::French());
  StoreTable("hi", locales::Hindi());
  StoreTable("id", locales::Indonesian());
  StoreTable("it", locales::Italian());
  StoreTable("ja", locales::Japanese());
  StoreTable("ko", locales::Korean());
  StoreTable("nl", locales::Dutch());
  StoreTable("pl", locales::Polish());
  StoreTable("pt", locales::Portuguese());
  StoreTable("ru", locales::Russian());
  StoreTable("th", locales::Thai());
  StoreTable("tr", locales::Turkish());
  StoreTable("vi", locales::Vietnamese());
  StoreTable("zh", locales::Chinese());
}

// Looks the key up in the language's table, then in English. Copies the
// text under the lock since a later registration may replace the table.
std::optional<std::string> Lookup(std::string_view key) {
  auto& c = Cat();
  std::shared_lock lock(c.lock);
  auto find_in = [&](std::string_view code) -> std::optional<std::string> {
    auto t = c.tables.find(code);
    if (t == c.tables.end()) return std::nullopt;
    // Table has no transparent comparison, so the key has to become a string here, unlike the
    // language code above.
    auto it = t->second.find(std::string(key));
    if (it == t->second.end()) return std::nullopt;
    return it->second;
  };
  if (auto s = find_in(c.language)) return s;
  if (c.language != "en") return find_in("en");
  return std::nullopt;
}

}  // namespace

void RegisterBuiltinTranslations() { std::call_once(builtin_once, RegisterBuiltins); }

void RegisterTranslations(const std::string& code, Table table) {
  // Must come first: if the built-ins were registered later, they would replace the table given
  // here.
  RegisterBuiltinTranslations();
  StoreTable(code, std::move(table));
}

bool SetLanguage(std::string_view tag) {
  RegisterBuiltinTranslations();
  // Without a "-" find returns npos, and substr then takes the whole tag.
  std::string code = utils::Lower(tag.substr(0, tag.find('-')));
  auto& c = Cat();
  std::unique_lock lock(c.lock);
  // Checked under the same lock as the assignment, so the language set has a table.
  if (!c.tables.contains(code)) return false;
  c.language = std::move(code);
  return true;
}

std::string GetLanguage() {
  RegisterBuiltinTranslations();
  auto& c = Cat();
  std::shared_lock lock(c.lock);
  return c.tables.contains(c.language) ? c.language : "en";
}

std::string TArgs(std::string_view key, const std::vector<utils::FmtArg>& args) {
  RegisterBuiltinTranslations();
  // Without arguments the text is returned unformatted, so a percent sign in it stays as it is.
  if (auto text = Lookup(key)) return args.empty() ? *text : utils::FormatArgs(*text, args);
  if (args.empty()) return std::string(key);
  // Like "%s %v" over the key and the argument list: "key [1 2]".
  std::string out(key);
  out += " [";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // Each argument is formatted on its own, so a percent sign in the key is never read as a verb.
    out += utils::FormatArgs("%v", {args[i]});
  }
  return out + "]";
}

}  // namespace i18n
