// Settings rows, the desktop's default handler and the room set aside for
// run ends, for the system routes.
// Rows that hold secrets ("ai_config", "action_config") are read and
// written only through their sealing saves, so no route stores a secret in
// clear or hands one out: reads show secrets masked, and a write that sends
// the mask or an empty secret keeps the stored one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger/held_run_ends.h"
#include "core/store/db_service.h"
#include "host/http/held_ports.h"
#include "utils/error.h"
#include "utils/json.h"

namespace host {

// The owner's reading and saving of one sealed row.
struct SealedSetting {
  // The stored object with its secrets masked.
  std::function<utils::Result<utils::Json>()> read_masked;
  // Replaces the stored object, sealing its secrets.
  std::function<utils::Result<void>(const utils::Json& value)> save;
};

class SystemService {
 public:
  // "ai_config" is sealed through the database facade from the start.
  explicit SystemService(store::DBService* db_service);

  // Hands "action_config" (or another sealed row) to its owner. Until then
  // writes to that row fail instead of storing its secret in clear.
  void SetSealedSetting(const std::string& key, SealedSetting setting);

  utils::Result<void> SetConfig(const std::string& key, const std::string& value, const std::string& description);
  utils::Result<std::string> GetConfig(const std::string& key);
  // Opens a file, folder or web address as a double click would, without
  // waiting for the program that opens it.
  utils::Result<void> OpenPath(const std::string& path);

  // The fixed ports whose [::1] side another account held when their
  // servers started, as each server found it: each port once, in order.
  void NoteHeldPort(HeldPort held);
  std::vector<HeldPort> HeldPorts() const;

  // Set once before the routes serve: where run ends a full disk refuses
  // are held, so that the UI can tell when no room was set aside for them.
  void SetHeldRunEnds(const logger::HeldRunEnds* held_ends) { held_ends_ = held_ends; }
  const logger::HeldRunEnds* held_run_ends() const { return held_ends_; }

 private:
  // The row's owner; false for a row without secrets.
  bool FindSealedSetting(const std::string& key, SealedSetting& out);

  store::DBService* db_service_;
  const logger::HeldRunEnds* held_ends_ = nullptr;
  mutable std::mutex mu_;  // over sealed_ and held_
  std::map<std::string, SealedSetting> sealed_;
  std::vector<HeldPort> held_;
};

}  // namespace host
