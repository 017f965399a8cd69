/*
 * Holds the long instruction texts that open an agent conversation, and cleans up text that comes
 * back from it. The two instruction blocks are constants handed out by reference; the universal
 * chat's BuildPrompt puts one of them into the first prompt of a task or workflow conversation.
 * The cleaning functions work on views of the caller's text and copy only the final piece, so they
 * keep no state between calls.
 */
#include "agents/flowai/prompts.h"

#include <cctype>

#include "utils/text.h"

namespace flowai {

// The text is built on the first call and lives until the program ends, so callers may keep the
// reference. Initialising a function-local static is thread-safe, so first calls from several
// threads need no lock. The tool and skill names inside are read by the agent as they stand:
// renaming a tool means changing this text too.
const std::string& TaskInstructionBlock() {
  static const std::string text =
      "\n"
      "### \u26a0\ufe0f CRITICAL INSTRUCTIONS (MUST FOLLOW) \u26a0\ufe0f\n"
      "\n"
      "1. **Read README.md first**: Before doing anything else, read README.md in the current working directory. "
      "It contains the skill routing for each kind of task, the mandatory backup and restore rules, and the "
      "seven skills: `rpa-intent-router`, `rpa-task-generator`, `rpa-task-manager`, `rpa-task-debugger`, "
      "`rpa-workflow-generator`, `rpa-workflow-manager` and `rpa-workflow-debugger`.\n"
      "\n"
      "2. **RPA first**: Act as an expert in robotic process automation. Whenever the goal can be reached through "
      "web pages, prefer generating web-automation task nodes over any other approach. Think in terms of the pages "
      "to visit, the elements to interact with and the data to extract.\n"
      "\n"
      "3. **Mandatory backup**: Before ANY change to the task, call `task_backup` and confirm the backup file name. "
      "To undo, call `task_restore` with that file name. After a restore, call `get_task` to resynchronise with "
      "the stored task.\n"
      "\n"
      "4. **Skill usage**: Choose the skill for the request through the \"Skill Routing\" section of README.md, "
      "and follow that skill's instructions.\n"
      "\n"
      "5. **Automatic debug-and-fix loop**: After creating or changing nodes, run the task with `task_debug_run`, "
      "watch `task_debug_get_status` and `task_debug_get_events`, and analyse the logs. Fix selectors, timing or "
      "logic and run again until the task succeeds. Then report either the success, or what failed and what you "
      "tried.\n"
      "\n"
      "**Rule**: Never leave a changed task untested. The debug-and-fix loop goes on until the task succeeds or "
      "reasonable attempts are exhausted.\n"
      "\n";
  return text;
}

// Same layout and lifetime as the task block, but it names the workflow tools. The two texts share
// no code, so a change to a rule both have, such as backup before change, must be made in each.
const std::string& WorkflowInstructionBlock() {
  static const std::string text =
      "\n"
      "### \u26a0\ufe0f CRITICAL INSTRUCTIONS (MUST FOLLOW) \u26a0\ufe0f\n"
      "\n"
      "1. **Read README.md first**: Before doing anything else, read README.md in the current working directory. "
      "It contains the skill routing for each kind of task, the mandatory backup and restore rules, and the "
      "workflow tools: `workflow_create`, `workflow_save`, `workflow_get`, `workflow_search`, `workflow_delete`, "
      "`workflow_backup` and `workflow_restore`.\n"
      "\n"
      "2. **Workflow first**: Act as an expert in workflow orchestration. Prefer the workflow management tools to "
      "change or create workflows. Pay attention to the flow of data and control between tasks, and suggest "
      "structural improvements, error handling and parallel execution. Think in terms of the tasks involved, the "
      "data passed between them and the conditions that trigger them.\n"
      "\n"
      "3. **Mandatory backup**: Before ANY change to the workflow, call `workflow_backup` and confirm the backup "
      "file name. To undo, call `workflow_restore` with that file name. After a restore, call `workflow_get` to "
      "resynchronise with the stored workflow.\n"
      "\n"
      "4. **Tool usage**: Manage the workflow's whole lifecycle with the workflow tools.\n"
      "\n"
      "5. **Automatic debug-and-fix loop**: After creating or changing a workflow, run it with "
      "`workflow_debug_run`, watch `workflow_debug_get_session` (running, paused, finished) and "
      "`workflow_debug_get_events`, and analyse the logs. Fix nodes, edges or node configurations and run again "
      "until the workflow succeeds. Then report either the success, or what failed and what you tried.\n"
      "\n"
      "**Rule**: Never leave a changed workflow untested. The debug-and-fix loop goes on until the workflow "
      "succeeds or reasonable attempts are exhausted.\n";
  return text;
}

// Strips the outer fence in steps, trimming around them: a fenced answer tagged JSON that holds {}
// comes back as {}. Text without any fence is only trimmed.
std::string CleanFlowJSONResponse(std::string_view text) {
  std::string_view s = utils::TrimView(text);
  if (s.starts_with("```")) {
    s.remove_prefix(3);
    // Fewer than four characters may be left here; substr then yields what there is and the
    // comparison simply fails.
    if (utils::Lower(s.substr(0, 4)) == "json") s.remove_prefix(4);
  }
  // This second trim removes the line feed after the opening fence. The closing fence is looked
  // for whether or not there was an opening one.
  s = utils::TrimView(s);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(utils::TrimView(s));
}

// Drops a closing fence only behind an opening one, so a plain chat answer that happens to end in
// a code block keeps its last fence.
std::string CleanChat(std::string_view text) {
  std::string_view s = utils::TrimView(text);
  // The longer prefix has to be tested first: a tagged fence also starts with the bare one, and
  // the tag would be left in front of the JSON.
  if (s.starts_with("```json")) {
    s.remove_prefix(7);
    if (s.ends_with("```")) s.remove_suffix(3);
  } else if (s.starts_with("```")) {
    s.remove_prefix(3);
    if (s.ends_with("```")) s.remove_suffix(3);
  }
  return std::string(utils::TrimView(s));
}

// The limit applies after the line breaks are replaced: a, CR, LF, b becomes the three bytes "a
// b", which a limit of 3 returns whole and a limit of 2 turns into "a ...".
std::string TruncateForLog(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += ' ';
    else if (c != '\r')
      out += c;
  }
  if (out.size() <= limit) return out;
  return out.substr(0, limit) + "...";
}

}  // namespace flowai
