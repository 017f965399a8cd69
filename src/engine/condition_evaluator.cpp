/*
 * Compares one state value with one literal and returns a bool, or an error text when it can't.
 * The expression is cut into exactly three parts, the left one is looked up in the state, and the
 * comparison is numeric when both sides convert to numbers and textual otherwise. It keeps no
 * state of its own, so the result depends only on the two arguments.
 */
#include "engine/condition_evaluator.h"

#include <string>
#include <vector>

#include "core/model/jsonpath.h"
#include "utils/format.h"

namespace engine {

namespace {

// Two blanks in a row give an empty part, so "a  > 5" yields four parts and Evaluate rejects it.
// The parts are views into s and must not outlive it.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

utils::Result<bool> ConditionEvaluator::Evaluate(std::string_view expression, const utils::Json& state) const {
  if (expression.empty()) return true;
  auto parts = SplitBlanks(expression);
  if (parts.size() != 3) return utils::Fail(utils::Format("不支持的条件格式: %s", expression));
  std::string_view left = parts[0], op = parts[1], right = parts[2];

  std::string_view path = left;
  if (left.size() >= 2 && left.starts_with("${") && left.ends_with("}")) path = left.substr(2, left.size() - 3);

  utils::Json value;
  auto found = model::GetValueByPath(state, path);
  if (found) {
    value = std::move(*found);
  } else if (state.is_object() && state.contains(std::string(path))) {
    // A key that itself holds dots ("a.b") is found as a plain key.
    value = state.at(std::string(path));
  } else {
    return utils::Fail(utils::Format("无法获取路径 %s 的值: %v", path, found.error()));
  }

  // The number test comes first so that 10 and "9" compare by value; as text they would compare by
  // character.
  auto lnum = model::ToFloat64(value);
  auto rnum = model::ToFloat64(utils::Json(std::string(right)));
  if (lnum && rnum) {
    double a = *lnum, b = *rnum;
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
    return utils::Fail(utils::Format("数值比较不支持的操作符: %s", op));
  }

  std::string text = utils::ValueText(value);
  if (op == "==") return text == right;
  if (op == "!=") return text != right;
  if (op == "<" || op == ">" || op == "<=" || op == ">=")
    return utils::Fail(utils::Format("字符串类型不支持大小比较操作符: %s (值: %s, 目标: %s)", op, text, right));
  return utils::Fail(utils::Format("不支持的操作符: %s", op));
}

}  // namespace engine
