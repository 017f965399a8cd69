/*
 * Stores the settings of external MCP servers and keeps one live client per key for calls to them.
 * Saving writes the row and drops that key's client; adding an enabled entry also connects once to
 * fetch its tools, through a client that is closed again. Calls go through GetClient, which looks
 * up the entry, compares its fingerprint with the cached client's and connects under a lock of
 * that key when needed. mu_ guards the slots and entries_mu_ the decoded rows; neither is held
 * while connecting or pinging. life_ bounds the background registration of the built-in servers.
 */
#include "mcpclient/registry/mcp_service.h"

#include <condition_variable>

#include "core/config/mcp_token.h"
#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/secrets/redact.h"
#include "core/secrets/sealed_json.h"
#include "core/secrets/secret_mask.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "mcpclient/clients.h"
#include "mcpclient/registry/mcp_debug_log.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace mcpclient {

using utils::Json;

namespace {

constexpr int kRegistrationAttempts = 5;

// kTest is the brief connection made when an entry is added, kCache the one kept for later calls.
// Connect picks its error texts and the protocol version it offers by this: 2025-06-18 for the
// test, 2024-11-05 for the cache.
enum class Purpose { kTest, kCache };

// Arguments or an environment that cannot be read leave their field unset instead of failing the
// row, so one damaged entry does not hide the others.
config::MCPConfig FromRow(const db::MCPServer& row) {
  config::MCPConfig c;
  c.name = row.name;
  c.type = row.type;
  c.command = row.command;
  c.url = row.url;
  if (auto a = utils::ParseJson(row.args); a && a->is_array()) {
    std::vector<std::string> args;
    if (utils::ReadJson(*a, args)) c.args = std::move(args);
  }
  if (auto e = secrets::OpenSealedJson(row.env); e && e->is_object()) {
    std::map<std::string, std::string> env;
    if (utils::ReadJson(*e, env)) c.env = std::move(env);
  }
  c.tools = row.tools;
  c.enabled = row.enabled;
  return c;
}

// Rows written before env was sealed (or by an older writer) are sealed
// the first time they are read; the row is left alone if a save changed it
// meanwhile.
void SealIfPlain(db::MCPServer& row) {
  // Only a non-empty JSON object needs sealing; text that does not parse as one, "null" and "{}"
  // are left as they are.
  auto plain = utils::ParseJsonAny(row.env);
  if (!plain || !plain->is_object() || plain->empty()) return;
  auto sealed = secrets::SealJson(*plain);
  if (!sealed) {
    utils::Logf("[MCPService] Failed to seal the settings of %s: %v", row.key, sealed.error());
    return;
  }
  if (auto r = db::ReplaceMCPServerEnv(row.key, row.env, *sealed); !r) {
    utils::Logf("[MCPService] Failed to seal the settings of %s: %v", row.key, r.error());
    return;
  }
  row.env = std::move(*sealed);
}

// Text of the settings a client was made from, compared to see whether a cached client still fits.
// The name, tool list and enabled flag are taken out because they do not affect the connection:
// storing a fresh tool list must not make a working client look outdated.
std::string Fingerprint(const config::MCPConfig& c) {
  Json j = config::ToJson(c);
  j.erase("tools");
  j.erase("name");
  j.erase("enabled");
  return utils::DumpJson(j);
}

// For the log only: "-y" and "pkg" give "[-y pkg]", which has no quoting and cannot be split back
// reliably.
std::string ArgsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

// For the HTTP kinds the env map is not an environment: each entry becomes a request header.
mcpclient::detail::Headers HeadersOf(const config::MCPConfig& c) {
  mcpclient::detail::Headers out;
  if (c.env)
    for (const auto& [name, value] : *c.env) out.emplace_back(name, value);
  return out;
}

// Our environment with the configured variables in place of inherited ones
// of the same name.
std::vector<std::string> ProcessEnv(const config::MCPConfig& c) {
  std::vector<std::string> set;
  if (c.env)
    for (const auto& [name, value] : *c.env) set.push_back(utils::Format("%s=%s", name, value));
  return cmdutil::EnvironWith(set);
}

finisher::MCPTool ToTool(const mcpclient::Tool& t) {
  return {t.name, t.description, mcpclient::InputSchemaCore(t.input_schema)};
}

Json ToJson(const finisher::MCPTool& t) {
  return Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}};
}

Json ToolsJson(const std::vector<finisher::MCPTool>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) out.push_back(ToJson(t));
  return out;
}

// Transport errors name the address; what its user-info or query carries
// must not reach a log or the UI.
utils::Error Scrubbed(const utils::Error& e, const std::string& url) {
  // An empty search text would match at every position, so an entry without a URL has to leave
  // before the loop.
  if (url.empty()) return e;
  std::string text = e.What();
  const std::string clean = RedactURL(url, secrets::QueryPart::kDrop);
  if (clean == url) return e;
  // The search resumes behind the inserted text, so the loop ends even if the cleaned address
  // contains the original one.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + clean.size()))
    text.replace(at, url.size(), clean);
  // The new error keeps the kind, which callers may test, but not the old error as its cause,
  // since that one still holds the raw address.
  return utils::Error(text, e.Kind());
}

InitializeRequest Identity(const char* protocol) {
  InitializeRequest init;
  init.protocol_version = protocol;
  init.client_info = {"velk-agent", "1.0.0"};
  return init;
}

// Creates, starts and initializes a client for `c`, with the error texts of
// the test on save or of the cache.
utils::Result<std::shared_ptr<mcpclient::Client>> Connect(const mcpclient::Context& ctx, const std::string& key,
                                                          const config::MCPConfig& c, Purpose purpose,
                                                          MCPDebugLog* log) {
  const bool cache = purpose == Purpose::kCache;
  utils::Result<std::unique_ptr<mcpclient::Client>> made;
  // Any type other than "sse" and "http", an empty one included, is run as a local command.
  if (c.type == "sse" || c.type == "http") {
    HttpOptions o{c.url, HeadersOf(c), std::chrono::milliseconds(10000)};
    made = c.type == "sse" ? mcpclient::NewSSEClient(o) : mcpclient::NewStreamableHTTPClient(o);
    if (!made)
      return utils::Fail(c.type == "sse" ? utils::Errorf("failed to create SSE client: %w", made.error())
                                         : utils::Errorf("failed to create Streamable HTTP client: %w", made.error()));
    if (log)
      log->Line(utils::Format(
          c.type == "sse" ? "Starting MCP SSE client '%s' with URL: %s" : "Starting MCP HTTP client '%s' with URL: %s",
          key, RedactURL(c.url, secrets::QueryPart::kDrop)));
  } else {
    StdioOptions o;
    o.command = c.command;
    for (const auto& a : c.args.value_or(std::vector<std::string>{}))
      if (!a.empty()) o.args.push_back(a);
    o.env = ProcessEnv(c);
    made = mcpclient::NewStdioClient(o);
    if (!made) {
      if (!cache) return utils::Fail(made.error());
      return utils::Fail(utils::Error::WithCause(i18n::T("mcp.createClientFailed", key, made.error()), made.error()));
    }
    if (log)
      log->Line(utils::Format("Starting MCP Stdio client '%s' with command: %s %s", key, c.command,
                              ArgsText(secrets::MaskArgs(c.args.value_or(std::vector<std::string>{})))));
  }
  // Shared from here on: the slot and every call in progress can hold the client, and the last one
  // to let go destroys it.
  std::shared_ptr<mcpclient::Client> client(std::move(*made));
  if (auto started = client->Start(ctx); !started) {
    utils::Error s = Scrubbed(started.error(), c.url);
    if (log) log->Line(utils::Format("Failed to start MCP client '%s': %v", key, s));
    // Closed before the error is returned, so a stdio server's process does not outlive the failed
    // attempt.
    client->Close();
    if (!cache) return utils::Fail(utils::Errorf("start failed: %w", s));
    return utils::Fail(utils::Error::WithCause(i18n::T("mcp.startClientFailed", key, s), s));
  }
  if (log) {
    log->Line(utils::Format("MCP client '%s' started successfully", key));
    log->Line(utils::Format("Initializing MCP client '%s'...", key));
  }
  auto init = client->Initialize(
      ctx, Identity(cache ? mcpclient::kProtocolVersion20241105 : mcpclient::kProtocolVersion20250618));
  if (!init) {
    utils::Error e = Scrubbed(init.error(), c.url);
    if (log) log->Line(utils::Format("Failed to initialize MCP client '%s': %v", key, e));
    client->Close();
    if (!cache) return utils::Fail(utils::Errorf("init failed: %w", e));
    return utils::Fail(utils::Error::WithCause(i18n::T("mcp.initClientFailed", key, e), e));
  }
  if (log) log->Line(utils::Format("MCP client '%s' initialized successfully", key));
  return client;
}

}  // namespace

MCPService::MCPService(MCPServiceOptions opts)
    : opts_(std::move(opts)), life_(mcpclient::Context::Background().WithCancel()) {}

MCPService::~MCPService() {
  // Cancelled before the join because the registration thread may be connecting inside AddWithin,
  // which watches life_ and not the stop token. The stop request then ends its waits between
  // attempts. The slots come last, when that thread can no longer touch them.
  life_.Cancel();
  if (registration_.joinable()) {
    registration_.request_stop();
    registration_.join();
  }
  std::map<std::string, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it is released, since closing may take time.
    slots.swap(slots_);
  }
  for (auto& [key, slot] : slots)
    if (slot->client) slot->client->Close();
}

// Gives a limit only to a caller that has none, whereas ForConnect caps every caller. With
// connect_limit at 30 s and a caller's deadline 120 s away, Bounded leaves 120 s and ForConnect
// gives 30 s.
mcpclient::Context MCPService::Bounded(const mcpclient::Context& ctx) const {
  return ctx.Deadline() ? ctx : ctx.WithTimeout(opts_.connect_limit);
}

mcpclient::Context MCPService::ForConnect(const mcpclient::Context& ctx) const {
  // A child's deadline is the nearer of its own and its parent's.
  return ctx.WithTimeout(opts_.connect_limit);
}

// Stored rows.

utils::Result<MCPService::Entries> MCPService::LoadEntries() {
  VELK_ASSIGN_OR_RETURN(auto rows, db::GetAllMCPServers());
  Entries out;
  for (auto& row : rows) {
    SealIfPlain(row);
    out.emplace_back(row.key, FromRow(row));
  }
  return out;
}

// Answers from the decoded rows while the table's version stands still, which spares a read and an
// unsealing on each call. A missing key gives an empty optional; only a failed read is an error.
utils::Result<std::optional<config::MCPConfig>> MCPService::StoredEntry(const std::string& key) {
  const auto find = [&](const Entries& entries) -> std::optional<config::MCPConfig> {
    for (const auto& [k, c] : entries)
      if (k == key) return c;
    return std::nullopt;
  };
  // Noted before loading: rows written meanwhile move it on, and the next
  // call loads again.
  const uint64_t version = db::MCPServersVersion();
  {
    // A key not among them is looked for in the table again: rows may come
    // from elsewhere (an older database).
    std::lock_guard lock(entries_mu_);
    if (decoded_ && decoded_->version == version)
      if (auto found = find(decoded_->entries)) return found;
  }
  // Loaded without entries_mu_, so two threads may do this at once and the later one overwrites
  // the other's rows. If those are the older ones, their version no longer matches and the next
  // call loads again.
  VELK_ASSIGN_OR_RETURN(auto entries, LoadEntries());
  auto found = find(entries);
  std::lock_guard lock(entries_mu_);
  // Kept under the version noted before the load: if that was 7 and a write made it 8 meanwhile,
  // these rows count as 7 and are not served again.
  decoded_ = DecodedRows{version, std::move(entries)};
  return found;
}

// Writes the whole row. The tool list and the enabled flag come from the parameters, not from c,
// which lets AddWithin switch off an entry whose test failed while keeping its settings.
utils::Result<void> MCPService::Store(const std::string& key, const config::MCPConfig& c, const std::string& tools,
                                      bool enabled) {
  db::MCPServer row;
  row.key = key;
  row.name = c.name;
  row.type = c.type;
  row.command = c.command;
  row.url = c.url;
  // Unset and empty stay distinct: "null" leaves args unset when FromRow reads it back, "[]" gives
  // an empty list.
  row.args = c.args ? utils::DumpJson(Json(*c.args)) : "null";
  // Only a map with values is sealed; an empty one is written as "{}" and an unset one as "null".
  if (c.env && !c.env->empty()) {
    VELK_ASSIGN_OR_RETURN(row.env, secrets::SealJson(Json(*c.env)));
  } else {
    row.env = c.env ? "{}" : "null";
  }
  row.tools = tools;
  row.enabled = enabled;
  return db::SaveMCPServer(row);
}

// Listings hand out masks in place of secrets, and an edited entry may come back with them.
// Without this step the mask itself would be stored as the value.
utils::Result<config::MCPConfig> MCPService::WithStoredSecrets(const std::string& key, config::MCPConfig cfg) {
  // Only a save that sent a mask back reads what is stored.
  if (utils::DumpJson(config::ToJson(cfg)).find(secrets::kSecretMask) == std::string::npos) return cfg;
  VELK_ASSIGN_OR_RETURN(auto stored, StoredEntry(key));
  // For a key not stored yet there is nothing to take secrets from, hence the null pointer.
  return secrets::KeepStoredMCPSecrets(std::move(cfg), stored ? &*stored : nullptr);
}

utils::Result<std::map<std::string, config::MCPConfig>> MCPService::GetMCPConfig() {
  VELK_ASSIGN_OR_RETURN(auto entries, LoadEntries());
  std::map<std::string, config::MCPConfig> out;
  // LoadEntries returns opened secrets, so the masking has to happen before the entry leaves this
  // class.
  for (auto& [key, c] : entries) out[key] = secrets::MaskMCPEntry(std::move(c));
  return out;
}

utils::Result<std::vector<store::MCPServerDTO>> MCPService::GetAllMCPServers() {
  VELK_ASSIGN_OR_RETURN(auto entries, LoadEntries());
  std::vector<store::MCPServerDTO> out;
  for (auto& [key, raw] : entries) out.push_back(store::ToMCPServerDTO(key, secrets::MaskMCPEntry(std::move(raw))));
  return out;
}

utils::Result<void> MCPService::SaveMCPConfig(const std::map<std::string, config::MCPConfig>& configs) {
  std::vector<std::string> failed;
  std::vector<std::pair<std::string, config::MCPConfig>> checked;
  // All or nothing: one bad entry refuses the whole save.
  for (const auto& [key, given] : configs) {
    auto kept = WithStoredSecrets(key, given);
    if (!kept) return utils::Fail(utils::Errorf("%s: %w", key, kept.error()));
    config::MCPConfig c = std::move(*kept);
    if (auto ok = config::CheckMCPHeaders(c); !ok) return utils::Fail(utils::Errorf("%s: %w", key, ok.error()));
    if (c.name.empty()) c.name = key;
    checked.emplace_back(key, std::move(c));
  }
  // Once all entries have passed the checks, the writes stand alone: a failed one is noted, the
  // others still go in, and the final error names each key that failed.
  for (const auto& [key, c] : checked) {
    // The tool list is emptied because it was fetched with the earlier settings; nothing is
    // connected here to fetch a new one.
    auto r = Store(key, c, "", c.enabled);
    // Comes after the write, so a client that another thread made from the old row in the meantime
    // goes too.
    Drop(key);
    if (!r) {
      utils::Logf("SaveMCPConfig: failed to save %s: %v", key, r.error());
      failed.push_back(utils::Format("%s (%v)", key, r.error()));
    }
  }
  if (failed.empty()) return {};
  std::string list;
  for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
  return utils::Fail(utils::Format("failed to save MCP servers: %s", list));
}

utils::Result<void> MCPService::AddMCPServer(std::string_view key, const config::MCPConfig& cfg) {
  // Background has no deadline, so AddWithin limits the connection test to connect_limit.
  return AddWithin(mcpclient::Context::Background(), key, cfg);
}

utils::Result<void> MCPService::UpdateMCPServer(std::string_view key, const config::MCPConfig& cfg) {
  return AddMCPServer(key, cfg);
}

// Stores the entry with an empty tool list first, then, if it is enabled, connects, lists the
// tools and stores it again with them. If the test fails, the settings stay but the entry is
// switched off, and the caller gets the connection error even if that second store fails as well.
utils::Result<void> MCPService::AddWithin(const mcpclient::Context& ctx, std::string_view key_view,
                                          const config::MCPConfig& given) {
  if (key_view.empty()) return utils::Fail("key is required", utils::ErrorKind::kInvalid);
  const std::string key(key_view);
  VELK_ASSIGN_OR_RETURN(config::MCPConfig c, WithStoredSecrets(key, given));
  VELK_TRY(config::CheckMCPHeaders(c));
  if (auto r = Store(key, c, "[]", c.enabled); !r)
    return utils::Fail(utils::Errorf("failed to save server config: %w", r.error()));
  // A client made from the old settings must not serve the new ones.
  Drop(key);
  if (!c.enabled) return {};

  mcpclient::Context bounded = Bounded(ctx);
  // Gathers connecting and listing into one result, so a failure of either leads to the same
  // switching off below.
  auto tools = [&]() -> utils::Result<std::vector<mcpclient::Tool>> {
    VELK_ASSIGN_OR_RETURN(auto client, Connect(bounded, key, c, Purpose::kTest, nullptr));
    auto listed = client->ListTools(bounded);
    // Closed before the result is looked at, so the test leaves no connection or process behind in
    // either case.
    client->Close();
    if (!listed) return utils::Fail(utils::Errorf("list tools failed: %w", Scrubbed(listed.error(), c.url)));
    return listed;
  }();
  if (!tools) {
    (void)Store(key, c, "[]", false);
    return utils::Fail(utils::Errorf("failed to connect and fetch tools: %w", tools.error()));
  }
  std::vector<finisher::MCPTool> converted;
  for (const auto& t : *tools) converted.push_back(ToTool(t));
  // No Drop is needed after this store: the fingerprint ignores tools and the flag, so a client
  // cached during the test still fits.
  return Store(key, c, utils::DumpJson(ToolsJson(converted)), true);
}

utils::Result<void> MCPService::DeleteMCPServer(std::string_view key) {
  // The client goes whether or not the delete succeeds; if the row remains, the next call simply
  // connects again.
  Drop(std::string(key));
  return db::DeleteMCPServer(key);
}

// Erases the slot itself, not just its client. A connection still being made for the key then
// finds another slot or none when it finishes, and is not cached with old settings.
void MCPService::Drop(const std::string& key) {
  std::shared_ptr<mcpclient::Client> client;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    client = std::move(it->second->client);
    slots_.erase(it);
  }
  // Outside mu_, so that other keys do not wait for the transport to end. Calls still pending on
  // this client fail.
  if (client) client->Close();
}

// Cached clients.

utils::Result<MCPService::Connected> MCPService::GetClient(const mcpclient::Context& ctx, const std::string& key) {
  std::optional<config::MCPConfig> cfg;
  // A failed read is logged and then handled like an unknown key, so the caller sees the "not
  // found" text.
  if (auto stored = StoredEntry(key); !stored)
    utils::Logf("Failed to load MCP servers: %v", stored.error());
  else
    cfg = std::move(*stored);
  if (!cfg) return utils::Fail(i18n::T("mcp.serverNotFound", key), utils::ErrorKind::kNotExist);
  if (!cfg->enabled) {
    // An entry may have been switched off since its client was made, and that client must not stay
    // connected.
    Drop(key);
    return utils::Fail(i18n::T("mcp.serverDisabled", key));
  }
  const std::string fingerprint = Fingerprint(*cfg);

  // Holding the slot here keeps its connect_mu alive even if Drop erases it from the map while
  // this call waits.
  std::shared_ptr<Slot> slot;
  std::shared_ptr<mcpclient::Client> cached, outdated;
  {
    std::lock_guard lock(mu_);
    auto& s = slots_[key];
    if (!s) s = std::make_shared<Slot>();
    slot = s;
    // Settings changed behind the registry's back: the old client must not
    // serve the new entry.
    if (slot->client && slot->fingerprint != fingerprint) outdated = std::move(slot->client);
    // Empty when the client was just moved out as outdated, so the code goes straight on to
    // connecting.
    cached = slot->client;
  }
  if (outdated) outdated->Close();
  if (cached) {
    // A ping before each reuse finds servers that have died since the last call, and a failure
    // leads to a new connection within the same call. ping_limit keeps a hung server from using up
    // the caller's time.
    if (cached->Ping(ctx.WithTimeout(opts_.ping_limit))) return Connected{cached, cfg->url};
    // Not closed here: a call still running on it may yet finish; it closes
    // when its last user lets go.
    std::lock_guard lock(mu_);
    // Another thread may already have put a new client here; only the one that failed the ping is
    // removed.
    if (slot->client == cached) slot->client.reset();
  }

  // A long tool call must not spend its own limit on connecting while the
  // key's other callers wait behind it.
  mcpclient::Context bounded = ForConnect(ctx);
  auto left = bounded.Remaining().value_or(opts_.connect_limit);
  // One attempt per key at a time: without this, ten calls arriving together at an unconnected
  // stdio server would start ten processes. The wait for the lock counts against the same limit as
  // the connection.
  std::unique_lock attempt(slot->connect_mu, std::defer_lock);
  if (!attempt.try_lock_for(left))
    return utils::Fail(i18n::T("mcp.startClientFailed", key, bounded.Err()), utils::ErrorKind::kTimeout);
  {
    // Another caller may have connected while this one waited.
    std::lock_guard lock(mu_);
    if (slot->client && slot->fingerprint == fingerprint) return Connected{slot->client, cfg->url};
  }
  // Opened only when a connection is really made, so reusing a cached client writes nothing.
  MCPDebugLog log(opts_.config_dir);
  // On failure nothing is cached and the lock is released, so the next waiting caller makes its
  // own attempt.
  VELK_ASSIGN_OR_RETURN(auto client, Connect(bounded, key, *cfg, Purpose::kCache, &log));
  std::lock_guard lock(mu_);
  // A slot dropped meanwhile (entry changed or deleted) is not filled: this
  // call still uses its client, which closes when the call lets go.
  if (auto it = slots_.find(key); it != slots_.end() && it->second == slot) {
    // Both are set under one hold of mu_, because GetClient judges the client by the fingerprint
    // beside it.
    slot->client = client;
    slot->fingerprint = fingerprint;
  }
  return Connected{client, cfg->url};
}

utils::Result<std::vector<finisher::MCPTool>> MCPService::GetTools(const mcpclient::Context& ctx,
                                                                   const std::string& key) {
  VELK_ASSIGN_OR_RETURN(Connected c, GetClient(ctx, key));
  // Without a caller's deadline the listing gets a full connect_limit of its own, counted from
  // here and not from before the connection.
  auto listed = c.client->ListTools(Bounded(ctx));
  if (!listed) return utils::Fail(utils::Errorf("failed to list tools: %w", Scrubbed(listed.error(), c.url)));
  std::vector<finisher::MCPTool> out;
  for (const auto& t : *listed) out.push_back(ToTool(t));
  return out;
}

utils::Result<std::string> MCPService::CallTool(const mcpclient::Context& ctx, const std::string& key,
                                                const std::string& tool, const Json& arguments) {
  VELK_ASSIGN_OR_RETURN(Connected c, GetClient(ctx, key));
  // Only the caller's deadline applies to the tool itself; connect_limit has no say here, so a
  // tool may run longer than that.
  auto result = c.client->CallTool(ctx, tool, arguments);
  if (!result) return utils::Fail(utils::Errorf("tool execution failed: %w", Scrubbed(result.error(), c.url)));
  std::string text = result->Text();
  // The exchange worked but the tool reported an error: its text becomes the message, told apart
  // from a failed exchange by "error" in place of "failed".
  if (result->is_error)
    return utils::Fail(utils::Format("tool execution error: %s", text.empty() ? "unknown error" : text));
  return text;
}

utils::Result<Json> MCPService::GetTools(const std::string& key, std::chrono::milliseconds limit) {
  // One limit covers connecting and listing together: of 20 s, a connection that took 15 s leaves
  // 5 s for the list.
  VELK_ASSIGN_OR_RETURN(auto tools, GetTools(mcpclient::Context::Background().WithTimeout(limit), key));
  return ToolsJson(tools);
}

utils::Result<std::string> MCPService::CallTool(const std::string& key, const std::string& tool, const Json& arguments,
                                                std::chrono::milliseconds limit) {
  return CallTool(mcpclient::Context::Background().WithTimeout(limit), key, tool, arguments);
}

utils::Result<std::vector<finisher::MCPTool>> MCPService::GetTools(const std::string& server) {
  return GetTools(mcpclient::Context::Background(), server);
}

utils::Result<Json> MCPService::CallTool(const std::string& server, const std::string& tool, const Json& arguments) {
  // The limit starts before GetClient, so time spent on connecting is taken from the tool's share.
  VELK_ASSIGN_OR_RETURN(std::string text, CallTool(mcpclient::Context::Background().WithTimeout(opts_.tool_call_limit),
                                                   server, tool, arguments));
  // The text becomes a JSON string as it stands, even when it holds JSON itself.
  return Json(std::move(text));
}

// The built-in server's endpoints.

void MCPService::EnsureDefaultMCPServers(const std::string& port, const std::string& token) {
  const std::string base = "http://127.0.0.1:" + port;
  std::vector<std::pair<std::string, config::MCPConfig>> defaults;
  for (const auto& e : agentconfig::DefaultMCPEntries()) {
    config::MCPConfig c;
    c.name = e.display_name;
    c.type = "sse";
    c.url = base + e.path;
    // The type is "sse", so HeadersOf sends this entry as the Authorization header.
    c.env = std::map<std::string, std::string>{{"Authorization", config::MCPAuthorization(token)}};
    c.enabled = true;
    defaults.emplace_back(e.key, std::move(c));
  }
  // Entries found to point at the local server are removed before the new ones are registered with
  // the current port and token. If the rows cannot be read, this step is skipped and registration
  // still goes ahead.
  if (auto entries = LoadEntries()) {
    for (const auto& [key, c] : *entries) {
      if (!agentconfig::IsLocalMCPURL(key, c.url)) continue;
      if (auto r = DeleteMCPServer(key); !r)
        utils::Logf("[MCPService] Failed to remove old MCP server %s: %v", key, r.error());
    }
  }
  // At most one registration thread exists. The stop is noticed between attempts and life_ is not
  // cancelled here, so the join may wait for an attempt in progress.
  if (registration_.joinable()) {
    registration_.request_stop();
    registration_.join();
  }
  auto registration =
      utils::StartStoppable("mcp-defaults", [this, defaults = std::move(defaults)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        auto sleep = [&](std::chrono::milliseconds d) {
          std::unique_lock lock(m);
          // The predicate is never true, so wait_for returns false both after the full time and on
          // a stop, and the stop flag tells the two apart. True means carry on.
          return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
        };
        if (!sleep(opts_.registration_delay)) return;
        for (const auto& [key, c] : defaults) {
          for (int attempt = 1; attempt <= kRegistrationAttempts; ++attempt) {
            // life_ has no deadline, so each attempt gets a fresh connect_limit. A failed attempt
            // leaves the entry stored as disabled, and the next one starts again from the
            // unchanged c, which is enabled.
            auto r = AddWithin(life_, key, c);
            if (r) break;
            if (stop.stop_requested()) return;
            if (attempt == kRegistrationAttempts) {
              utils::Logf("[MCPService] Failed to register default server %s after %d attempts: %v", key,
                          kRegistrationAttempts, r.error());
              // Gives up on this server only; the outer loop goes on with the next one.
              break;
            }
            // The pause grows with each attempt: a retry_unit of 2 s gives 2, 4, 6 and 8 s between
            // the five attempts, 20 s in all.
            if (!sleep(opts_.retry_unit * attempt)) return;
          }
        }
      });
  if (registration)
    registration_ = std::move(*registration);
  else
    utils::Logf("[MCPService] Default servers not registered: %v", registration.error());
}

}  // namespace mcpclient
