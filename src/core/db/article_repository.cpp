/*
 * Reads the articles not marked as deleted, and empties and refills their table.
 */
#include "core/db/article_repository.h"

namespace db {

utils::Result<std::vector<Article>> ListLiveArticles(Conn& c) {
  // Articles with the same sort_order come newest first.
  return Select<Article>(c, "WHERE deleted_at IS NULL ORDER BY sort_order asc, created_at desc");
}

utils::Result<Article> FindLiveArticle(Conn& c, int64_t id) {
  return First<Article>(c, "WHERE id = ? AND deleted_at IS NULL ORDER BY id", id);
}

// Removes every row, including those marked as deleted.
void ClearArticles(Conn& c) { c.Exec("DELETE FROM articles"); }

// Keeps the caller's id and timestamps; deleted_at is not set here and gets the column's default.
void InsertArticle(Conn& c, const Article& a) {
  c.Exec(
      "INSERT INTO articles (id, title, summary, content, sort_order, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      a.id, a.title, a.summary, a.content, a.sort_order, a.created_at, a.updated_at);
}

}  // namespace db
