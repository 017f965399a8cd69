/*
 * Builds sentences, each a key with named values, and carries them to JSON or text and back.
 * Writing and the strict ReadJson share one field table. Reading a whole list is lenient instead:
 * it picks out what is usable and never reports an error.
 */
#include "core/model/sentence.h"

#include <utility>

#include "utils/json_fields.h"

namespace model {

using utils::Json;

namespace {
using namespace utils::field;
constexpr utils::JsonFields kSentenceFields{"Sentence", Put("key", &Sentence::key), Put("values", &Sentence::values)};
static_assert(kSentenceFields.CoversEveryField());
}  // namespace

RunError Said(std::string text, std::string_view key, std::map<std::string, std::string> values) {
  return RunError{std::move(text), {Sentence{std::string(key), std::move(values)}}};
}

Json SentenceToJson(const Sentence& sentence) { return kSentenceFields.Write(sentence); }

utils::Result<void> ReadJson(const Json& v, Sentence& out) { return kSentenceFields.Read(v, out); }

Json ToJson(const std::vector<Sentence>& sentences) {
  Json out = Json::array();
  for (const auto& s : sentences) out.push_back(SentenceToJson(s));
  return out;
}

// Anything but a list gives no sentences, and an entry without a non-empty text key is skipped
// while the others are kept.
std::vector<Sentence> SentencesFromJson(const Json& v) {
  std::vector<Sentence> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    auto key = e.find("key");
    if (key == e.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
    Sentence s{key->get<std::string>(), {}};
    if (auto values = e.find("values"); values != e.end() && values->is_object())
      for (auto it = values->begin(); it != values->end(); ++it)
        if (it->is_string()) s.values[it.key()] = it->get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::string EncodeSentences(const std::vector<Sentence>& sentences) {
  // No sentences are stored as empty text, not "[]"; DecodeSentences turns either into an empty
  // list.
  return sentences.empty() ? std::string() : utils::DumpJson(ToJson(sentences));
}

std::vector<Sentence> DecodeSentences(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = utils::ParseJsonAny(text);
  // Text that doesn't parse also gives an empty list, so a caller can't tell it from no sentences.
  return parsed ? SentencesFromJson(*parsed) : std::vector<Sentence>{};
}

}  // namespace model
