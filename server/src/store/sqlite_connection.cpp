/*
 * Gives callers owned copies of a stepped row's text and blob columns, and prepares each SQL text
 * once per connection, keeping the statement in a map keyed by the text's address so that later
 * calls reuse it.
 */
#include "sqlite_connection.h"

namespace zopiru::server::sqlite_backend {

sql::Result<std::string> Use::text(int column) const {
  ZOPIRU_TRY_ASSIGN(std::string_view text, statement_->column_text(column));
  return std::string(text);
}

sql::Result<base::Bytes> Use::bytes(int column) const {
  ZOPIRU_TRY_ASSIGN(base::ByteView bytes, statement_->column_blob(column));
  return base::to_public(bytes);
}

sql::Result<sql::Statement*> Connection::prepared(const char* text) {
  auto found = statements_.find(text);
  if (found != statements_.end()) return &found->second;
  ZOPIRU_TRY_ASSIGN(sql::Statement statement, db_.prepare(text));
  // An unordered_map keeps its elements in place across rehashing, so the returned pointer stays
  // valid as more statements are added.
  return &statements_.emplace(text, std::move(statement)).first->second;
}

}  // namespace zopiru::server::sqlite_backend
