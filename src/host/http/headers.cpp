/*
 * Keeps the fields in one flat list in the order they were added and scans it for each lookup, so
 * the cost grows with the number of fields. Add lets a name repeat; Set brings it back to one
 * value.
 */
#include "host/http/headers.h"
#include "utils/text.h"

#include <algorithm>

namespace host {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

// With A:1, B:2, a:3 in the list, setting "A" to 4 leaves A:4, B:2. The first field's spelling of
// the name stays.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Keep the place of the first occurrence so answers list fields in the
  // order they were first set.
  it->second = std::move(value);
  // The erase starts after the kept field, so `it`, which the comparison reads, stays valid while
  // later fields move.
  auto first = it + 1;
  fields_.erase(std::remove_if(first, fields_.end(), [&](const Field& f) { return EqualFold(f.first, it->first); }),
                fields_.end());
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace host
