/*
 * Reads and writes settings either straight through the database service or, for keys listed in
 * sealed_, through that row's own functions. The constructor registers one sealed row with working
 * functions and one with none, and SetSealedSetting can replace either later. SetConfig and
 * GetConfig look the key up on each call, so a replacement counts from the next call. One mutex
 * guards the sealed rows and the held ports, and it is released before a row's functions or the
 * database are called.
 */
#include "host/settings/system_service.h"

#include <algorithm>

#include "core/secrets/secret_mask.h"
#include "host/process/default_opener.h"
#include "utils/format.h"
#include "utils/log.h"

namespace host {

namespace {

constexpr const char* kAIConfigRow = "ai_config";
constexpr const char* kActionConfigRow = "action_config";

}  // namespace

SystemService::SystemService(store::DBService* db_service) : db_service_(db_service) {
  sealed_[kAIConfigRow] =
      SealedSetting{[this]() -> utils::Result<utils::Json> {
                      VELK_ASSIGN_OR_RETURN(utils::Json config, db_service_->GetAIConfig());
                      return secrets::MaskAISecrets(std::move(config));
                    },
                    [this](const utils::Json& value) -> utils::Result<void> {
                      VELK_ASSIGN_OR_RETURN(utils::Json stored, db_service_->GetAIConfig());
                      // The stored object is read afresh for each save, because the incoming value
                      // may carry masks where the real secrets belong; a failed read or merge
                      // returns before anything is written.
                      VELK_ASSIGN_OR_RETURN(utils::Json kept, secrets::KeepStoredAISecrets(value, stored));
                      return db_service_->SaveAIConfig(kept);
                    }};
  // Known to hold a secret before its owner is attached.
  sealed_[kActionConfigRow] = SealedSetting{};
}

void SystemService::SetSealedSetting(const std::string& key, SealedSetting setting) {
  std::lock_guard lock(mu_);
  sealed_[key] = std::move(setting);
}

// Copies the entry out, so the caller runs its functions without holding mu_ and a concurrent
// SetSealedSetting cannot replace them in mid-call.
bool SystemService::FindSealedSetting(const std::string& key, SealedSetting& out) {
  std::lock_guard lock(mu_);
  auto it = sealed_.find(key);
  if (it == sealed_.end()) return false;
  out = it->second;
  return true;
}

utils::Result<void> SystemService::SetConfig(const std::string& key, const std::string& value,
                                             const std::string& description) {
  if (!db_service_) return utils::Fail("dbService not initialized");
  SealedSetting sealed;
  if (!FindSealedSetting(key, sealed)) return db_service_->SetConfig(key, value, description);
  // An entry without a save function still counts as sealed: the write fails here rather than
  // falling through to the plain row.
  if (!sealed.save) return utils::Fail(utils::Format("%s cannot be saved yet", key));
  auto parsed = utils::ParseJsonAny(value);
  if (!parsed) return utils::Fail(utils::Errorf("invalid %s value: %w", key, parsed.error()));
  if (!parsed->is_object())
    return utils::Fail(utils::Format("invalid %s value: a JSON object is required", key), utils::ErrorKind::kInvalid);
  return sealed.save(*parsed);
}

utils::Result<std::string> SystemService::GetConfig(const std::string& key) {
  if (!db_service_) return utils::Fail("dbService not initialized");
  // Read for sealed rows too: an error here ends the call, while the raw value is dropped in
  // favour of the masked one.
  VELK_ASSIGN_OR_RETURN(std::string value, db_service_->GetConfig(key));
  SealedSetting sealed;
  if (!FindSealedSetting(key, sealed)) return value;
  if (!sealed.read_masked) return utils::Fail(utils::Format("%s cannot be read yet", key));
  VELK_ASSIGN_OR_RETURN(utils::Json shown, sealed.read_masked());
  return utils::DumpJson(shown);
}

utils::Result<void> SystemService::OpenPath(const std::string& path) {
  utils::Logf("[SystemService] Opening path: %s", path);
  if (auto r = OpenWithDefaultApp(path); !r)
    return utils::Fail(utils::Errorf("failed to open path '%s': %w", path, r.error()));
  return {};
}

void SystemService::NoteHeldPort(HeldPort held) {
  std::lock_guard lock(mu_);
  // The first report of a port wins; a later one with the same port is dropped.
  if (std::none_of(held_.begin(), held_.end(), [&](const HeldPort& h) { return h.port == held.port; }))
    held_.push_back(held);
}

std::vector<HeldPort> SystemService::HeldPorts() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace host
