/*
 * Holds one read-only table of model names that every caller shares by reference.
 */
#include "core/model/ai_models.h"

namespace model {

const AIModelTable& AIModels() {
  // Built on the first call, which the language makes safe across threads, and never changed
  // afterwards. It is a vector of pairs, not a map, so the order written here is the order callers
  // see.
  static const AIModelTable table = {
      {"deepseek", {"deepseek-chat", "deepseek-reasoner"}},
      {"kimi", {"kimi-k2-0905-preview", "kimi-k2-turbo-preview", "kimi-k2-thinking", "kimi-k2-thinking-turbo"}},
      {"zhipu", {"GLM-4.6", "GLM-4.5", "GLM-4.5-X", "GLM-4.5-Air"}},
      {"openai", {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-3.5-turbo"}},
      {"gemini", {"gemini-1.5-pro", "gemini-1.5-flash", "gemini-1.0-pro"}},
      {"ollama", {"llama3", "qwen2", "mistral", "gemma"}},
      {"llama.cpp", {"default"}},
      {"claude_cli", {"claude-3-5-sonnet-latest", "claude-3-5-haiku-latest", "claude-3-opus-latest"}},
      {"gemini_cli", {"gemini-2.0-flash-exp", "gemini-1.5-flash", "gemini-1.5-pro"}},
      {"qwen_cli", {"qwen-max", "qwen-plus", "qwen-turbo"}},
  };
  return table;
}

}  // namespace model
