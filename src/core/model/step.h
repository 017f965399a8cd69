// One step of a task document and the settings records some actions carry.
// The system only carries and checks steps (validator/); the browser
// extension executes them. Read and written with the typed JSON rules of
// utils/json_codec.h: every key but `action` is left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace model {

// The call of an `ai` step.
struct AiConfig {
  std::string provider;
  std::string prompt;
  std::string model;
  // MCP server name to the tool names the call may use.
  std::map<std::string, std::vector<std::string>> selected_mcps;
  std::map<std::string, std::string> data;
};

// One file of a multipart form: a local path or an address to fetch.
struct HttpFormFile {
  std::string field;
  std::string path;
  std::string url;
  std::string filename;
};

// The request of an `http` step.
struct HttpConfig {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  utils::Json body;         // any: text is sent unchanged, other values as JSON
  utils::Json form_fields;  // object
  std::vector<HttpFormFile> form_files;
  std::string response_type;  // "json", "text" or "auto", any letter case
  int64_t timeout = 0;
  bool ignore_http_error = false;
};

// Keeps a loop running while the page address matches.
struct LoopMonitor {
  std::string url;
  std::string match_type;  // "contains", "prefix", "exact" or "regex"
  int64_t debounce = 0;
};

struct DownloadConfig {
  utils::Json items;  // any: a list, or a template naming one
  std::string subdir;
  utils::Json chunk;  // any: a number or a template
};

struct UploadConfig {
  utils::Json files;  // any: a list, or a template naming one
  std::string drop_zone_selector;
  std::string input_selector;
};

struct Step {
  std::string id;
  std::string action;
  std::string description;
  std::string comment;
  std::string condition;
  std::string output_var;
  std::string on_error;
  int64_t retry = 0;
  int64_t retry_delay = 0;
  int64_t timeout = 0;
  int64_t wait_after = 0;
  int64_t wait_before = 0;
  std::string css;
  std::string selector;
  utils::Json iframe_selector;  // any: "a|b" frame selectors or an index
  std::string source_selector;
  std::string target_selector;
  std::string text;
  std::string key;
  std::string value;
  std::string mode;
  std::string attribute_name;
  std::string script;
  std::string input_var;
  std::string target;
  utils::Json schema;  // object
  std::string item_selector;
  std::string root_selector;
  int64_t x = 0;
  int64_t y = 0;
  int64_t offset_x = 0;
  int64_t offset_y = 0;
  int64_t source_x = 0;
  int64_t source_y = 0;
  int64_t target_x = 0;
  int64_t target_y = 0;
  std::string button;
  int64_t click_count = 0;
  std::map<std::string, bool> modifiers;
  std::string url;
  std::string match_type;
  bool opens_tab = false;
  std::string pattern;
  std::string filename;
  bool trusted = false;
  std::string while_expr;  // key "while"
  utils::Json items;       // any
  std::string loop_var;
  std::vector<Step> steps;  // the body of a loop
  int64_t max_loop_iterations = 0;
  int64_t loop_wait = 0;
  std::optional<LoopMonitor> monitor;
  std::optional<AiConfig> ai_config;
  std::optional<DownloadConfig> download_config;
  std::optional<UploadConfig> upload_config;
  std::optional<HttpConfig> http_config;
  std::string message;
  int64_t duration = 0;
  std::string direction;
  int64_t repeat = 0;
  std::string file_path;
};

utils::Result<void> ReadJson(const utils::Json& v, AiConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, HttpFormFile& out);
utils::Result<void> ReadJson(const utils::Json& v, HttpConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, LoopMonitor& out);
utils::Result<void> ReadJson(const utils::Json& v, DownloadConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, UploadConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, Step& out);

utils::Json ToJson(const AiConfig& c);
utils::Json ToJson(const HttpFormFile& f);
utils::Json ToJson(const HttpConfig& c);
utils::Json ToJson(const LoopMonitor& m);
utils::Json ToJson(const DownloadConfig& c);
utils::Json ToJson(const UploadConfig& c);
utils::Json ToJson(const Step& s);

}  // namespace model
