// MCPService: the registry of the MCP servers this program calls as a
// client (local programs over standard streams, SSE and streamable-HTTP
// endpoints), kept in the "mcp_servers" table. Saving an enabled entry
// tests it and records its tools; one live client per entry is kept for
// listing and calling tools; at start the built-in server's own endpoints
// are registered again. Header and environment values are stored sealed
// (a row found in clear is sealed when read) and shown masked, like the
// user-info and query values of an entry's address.
//
// Locking: `mu_` guards the slot map and every slot's client; a slot's
// `connect_mu` is held only while that one key connects, never with `mu_`,
// so a server that never answers holds up only its own callers, and at
// most for the connection limit. `entries_mu_` guards the decoded rows
// and is never held with either.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/finisher/ai_ports.h"
#include "core/config/config.h"
#include "core/store/db_service.h"
#include "core/store/mcp_service_interface.h"
#include "mcpclient/client.h"
#include "mcpclient/context.h"

namespace mcpclient {

struct MCPServiceOptions {
  std::filesystem::path config_dir;  // where the connection log goes; empty: none
  // Bounds connecting, initialize and the tool list when the caller sets
  // no deadline.
  std::chrono::milliseconds connect_limit{30000};
  std::chrono::milliseconds ping_limit{2000};
  // Bounds a tool call of the AI steps and the finisher, which set none.
  std::chrono::milliseconds tool_call_limit{600000};
  // The start-up registration: first wait, and the unit of the waits
  // between attempts (1, 2, 3, 4 units).
  std::chrono::milliseconds registration_delay{2000};
  std::chrono::milliseconds retry_unit{1000};
};

class MCPService : public store::MCPServiceInterface, public finisher::MCPToolService {
 public:
  explicit MCPService(MCPServiceOptions opts = {});
  // Stops the start-up registration and closes every cached client.
  ~MCPService() override;
  MCPService(const MCPService&) = delete;
  MCPService& operator=(const MCPService&) = delete;

  // Every entry by key, masked.
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override;
  // The rows in table order, masked, tools decoded.
  utils::Result<std::vector<store::MCPServerDTO>> GetAllMCPServers();
  // Refuses the whole save when an entry has a bad header; otherwise fails
  // naming every key whose write failed, after trying them all.
  utils::Result<void> SaveMCPConfig(const std::map<std::string, config::MCPConfig>& configs);
  // Stores the entry (an env value sent as the mask keeps the stored one)
  // and, when it is enabled, tests it and records its tools; a failed test
  // leaves it stored disabled.
  utils::Result<void> AddMCPServer(std::string_view key, const config::MCPConfig& cfg) override;
  utils::Result<void> UpdateMCPServer(std::string_view key, const config::MCPConfig& cfg);
  utils::Result<void> DeleteMCPServer(std::string_view key) override;
  // The stored entry of `key` with its secrets in clear, for this side's
  // own use only (never a route's answer); nullopt when there is none.
  utils::Result<std::optional<config::MCPConfig>> StoredMCPConfig(const std::string& key) { return StoredEntry(key); }

  utils::Result<std::vector<finisher::MCPTool>> GetTools(const mcpclient::Context& ctx, const std::string& key);
  // The texts of the answer's text items joined.
  utils::Result<std::string> CallTool(const mcpclient::Context& ctx, const std::string& key, const std::string& tool,
                                      const utils::Json& arguments);

  // Removes entries pointing at the built-in server and, on a thread of its
  // own, registers its endpoints for `port` again, each sending the MCP
  // token as its Authorization header. Returns at once.
  void EnsureDefaultMCPServers(const std::string& port, const std::string& token);

  // The routes' forms: the tools as {"name", "description", "inputSchema"}
  // objects, connecting included within `limit`.
  utils::Result<utils::Json> GetTools(const std::string& key, std::chrono::milliseconds limit);
  utils::Result<std::string> CallTool(const std::string& key, const std::string& tool, const utils::Json& arguments,
                                      std::chrono::milliseconds limit);
  // The AI steps' and the finisher's forms.
  utils::Result<std::vector<finisher::MCPTool>> GetTools(const std::string& server) override;
  utils::Result<utils::Json> CallTool(const std::string& server, const std::string& tool,
                                      const utils::Json& arguments) override;

 private:
  struct Slot {
    std::timed_mutex connect_mu;
    std::shared_ptr<mcpclient::Client> client;  // under mu_
    std::string fingerprint;                    // the settings the client was made from; under mu_
  };
  using Entries = std::vector<std::pair<std::string, config::MCPConfig>>;

  utils::Result<Entries> LoadEntries();
  // The decoded row of `key`, from memory until the stored rows change
  // or the key is not there.
  utils::Result<std::optional<config::MCPConfig>> StoredEntry(const std::string& key);
  utils::Result<void> Store(const std::string& key, const config::MCPConfig& cfg, const std::string& tools,
                            bool enabled);
  utils::Result<config::MCPConfig> WithStoredSecrets(const std::string& key, config::MCPConfig cfg);
  utils::Result<void> AddWithin(const mcpclient::Context& ctx, std::string_view key, const config::MCPConfig& cfg);
  struct Connected {
    std::shared_ptr<mcpclient::Client> client;
    std::string url;  // to keep out of error texts what it carries
  };
  utils::Result<Connected> GetClient(const mcpclient::Context& ctx, const std::string& key);
  // Closes and forgets the cached client of `key`.
  void Drop(const std::string& key);
  mcpclient::Context Bounded(const mcpclient::Context& ctx) const;
  // The caller's context cut to the connection limit.
  mcpclient::Context ForConnect(const mcpclient::Context& ctx) const;

  const MCPServiceOptions opts_;
  // Cancelled at destruction: ends the registration's connection attempts.
  const mcpclient::Context life_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;

  std::mutex entries_mu_;
  struct DecodedRows {
    uint64_t version = 0;
    Entries entries;
  };
  std::optional<DecodedRows> decoded_;  // under entries_mu_

  std::jthread registration_;
};

}  // namespace mcpclient
