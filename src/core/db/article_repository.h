// Statements on the local copy of the cloud's articles, run on a connection
// the caller holds inside Run or Transaction.
#pragma once

#include <vector>

#include "core/db/records.h"
#include "utils/error.h"

namespace db {

// Live rows by sort order, newest creation first within one.
utils::Result<std::vector<Article>> ListLiveArticles(Conn& c);
utils::Result<Article> FindLiveArticle(Conn& c, int64_t id);
void ClearArticles(Conn& c);
// Stores the row with its own id, throwing on a store error.
void InsertArticle(Conn& c, const Article& a);

}  // namespace db
