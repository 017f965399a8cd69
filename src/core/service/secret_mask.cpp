#include "core/service/secret_mask.h"

namespace service {

using utils::Json;

namespace {

constexpr const char* kAPIKey = "apiKey";

// The provider entry's text "apiKey", or null when it has none.
Json* APIKeyOf(Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(kAPIKey);
  return it != entry.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() <= 8) return kSecretMask;
  return std::string(kSecretMask) + std::string(secret.substr(secret.size() - 4));
}

bool KeepsStoredSecret(std::string_view value) { return value.empty() || value.starts_with(kSecretMask); }

Json MaskAIKeys(Json config) {
  if (!config.is_object()) return config;
  for (auto it = config.begin(); it != config.end(); ++it)
    if (Json* key = APIKeyOf(it.value())) *key = MaskSecret(key->get<std::string>());
  return config;
}

Json KeepStoredAIKeys(Json incoming, const Json& stored) {
  if (!incoming.is_object()) return incoming;
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    Json* key = APIKeyOf(it.value());
    if (!key || !KeepsStoredSecret(key->get<std::string>())) continue;
    std::string kept;
    if (stored.is_object()) {
      auto old = stored.find(it.key());
      if (old != stored.end() && old->is_object()) {
        auto k = old->find(kAPIKey);
        if (k != old->end() && k->is_string()) kept = k->get<std::string>();
      }
    }
    *key = kept;
  }
  return incoming;
}

}  // namespace service
