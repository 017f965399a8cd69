/*
 * Keeps one started agent session per provider name and hands it out as a shared pointer. Callers
 * run Ensure first and then Get; each method takes the same lock.
 */
#include "agents/flowai/session_table.h"

#include "utils/format.h"
#include "utils/fs.h"

namespace flowai {

utils::Result<void> SessionTable::Ensure(const std::string& name) {
  std::lock_guard lk(mu_);
  // The only early way out: an absent or stopped session goes on to be made anew.
  if (auto it = sessions_.find(name); it != sessions_.end() && it->second->IsRunning()) return {};
  auto cfg = config_dir_();
  if (!cfg) return utils::Fail(utils::Errorf("get config dir failed: %w", cfg.error()));
  const std::filesystem::path work = *cfg / "work";
  if (auto made = utils::MakeDirs(work, 0755); !made)
    return utils::Fail(utils::Errorf("create work dir failed: %w", made.error()));
  VELK_ASSIGN_OR_RETURN(auto commander, factory_(name, work.string()));
  // Started before it is stored, so a failed start leaves the table unchanged.
  VELK_TRY(commander->Start(aicmd::Context::Background()));
  // A stopped session is replaced without being closed.
  sessions_[name] = std::shared_ptr<aicmd::PersistentCommander>(std::move(commander));
  return {};
}

std::shared_ptr<aicmd::PersistentCommander> SessionTable::Get(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<aicmd::PersistentCommander> SessionTable::Remove(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return nullptr;
  // The table's reference passes to the caller, and the session is not closed here.
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

}  // namespace flowai
