// Entry point of velk-agent.
#include <cstdio>

#include "core/config/config.h"
#include "utils/crypto.h"
#include "utils/format.h"

int main() {
  auto dir = config::GetAppConfigDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", utils::Format("create app config dir: %v", dir.error()).c_str());
    return 1;
  }
  if (auto r = config::LoadConfig(*dir / "config.json"); !r)
    std::fprintf(stderr, "%s\n", utils::Format("Warning: Failed to load config: %v", r.error()).c_str());
  if (auto r = config::LoadState(*dir / "window_state.json"); !r)
    std::fprintf(stderr, "%s\n", utils::Format("Warning: Failed to load state: %v", r.error()).c_str());
  utils::InitKeyFile(*dir);
  if (auto k = utils::GetKey(); !k)
    std::fprintf(stderr, "%s\n", utils::Format("Warning: Failed to ensure encryption key: %v", k.error()).c_str());
  return 0;
}
