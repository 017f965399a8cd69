// The agent sessions of one conversation service, one per provider name,
// made and started on first use in the work folder. The flow editor's AI
// and the universal chat each keep one table.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/aicmd/interfaces.h"

namespace flowai {

class SessionTable {
 public:
  using Factory = std::function<utils::Result<std::unique_ptr<aicmd::PersistentCommander>>(
      const std::string& provider, const std::string& working_dir)>;
  using ConfigDir = std::function<utils::Result<std::filesystem::path>()>;

  SessionTable(Factory factory, ConfigDir config_dir)
      : factory_(std::move(factory)), config_dir_(std::move(config_dir)) {}

  // Makes and starts the provider's session unless a running one is kept;
  // the table's lock is held throughout, so concurrent first calls make one.
  utils::Result<void> Ensure(const std::string& name);
  // The kept session (running or not), or null.
  std::shared_ptr<aicmd::PersistentCommander> Get(const std::string& name);
  // The kept session, dropped from the table; null when there was none.
  std::shared_ptr<aicmd::PersistentCommander> Remove(const std::string& name);

 private:
  Factory factory_;
  ConfigDir config_dir_;
  std::mutex mu_;
  // Shared so a turn keeps its session alive while the table drops it.
  std::map<std::string, std::shared_ptr<aicmd::PersistentCommander>> sessions_;
};

}  // namespace flowai
