// The fixed model names offered per AI provider, shared by the chat
// service's model table and the agents' settings tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace model {

using AIModelTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Providers in their fixed order, each with its models in order; the
// agent command lines ("_cli") come last.
const AIModelTable& AIModels();

}  // namespace model
