// Pieces shared by the repository's source files.
#pragma once

#include <map>
#include <vector>

#include "core/db/records.h"

namespace db::detail {

// Newest update first. Times carry their own offsets, so they are compared
// as instants rather than as text.
inline constexpr const char* kNewestFirst = " ORDER BY julianday(updated_at) DESC, id DESC";

// The live categories by id.
inline utils::Result<std::map<int64_t, Category>> LiveCategories(Conn& c) {
  VELK_ASSIGN_OR_RETURN(auto cats, Select<Category>(c, "WHERE deleted_at IS NULL"));
  std::map<int64_t, Category> by_id;
  for (auto& cat : cats) by_id.emplace(cat.id, std::move(cat));
  return by_id;
}

// Gives the row its category when that category is live, and none
// otherwise (a record read again for each row forgets the last one's).
template <class R>
void AttachCategory(const std::map<int64_t, Category>& by_id, R& r) {
  r.category.reset();
  if (!r.category_id) return;
  if (auto it = by_id.find(*r.category_id); it != by_id.end()) r.category = it->second;
}

// Gives each row its category when that category is live.
template <class R>
utils::Result<void> AttachCategories(Conn& c, std::vector<R>& rows) {
  VELK_ASSIGN_OR_RETURN(auto by_id, LiveCategories(c));
  for (auto& r : rows) AttachCategory(by_id, r);
  return {};
}

// Empty text goes to NULL-default columns as NULL.
inline std::optional<std::string_view> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace db::detail
