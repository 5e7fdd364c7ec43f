// Recognising the one statement a strategy reply line may be run as: an
// insert of a single row of literals into one table.
#pragma once

#include <string_view>

namespace qv::strategy {

// True when `sql` is, in any letter case,
//   INSERT INTO <table> [(<column>, ...)] VALUES (<literal>, ...) [;]
// with the table name bare or quoted, literals that are signed numbers,
// quoted texts (a doubled quote standing for one) or NULL, blanks anywhere
// between the words, and nothing else: no comment, no second statement.
bool is_single_row_insert(std::string_view sql, std::string_view table);

// An SQLite authorizer that allows only inserting into the table named by
// `table` (a NUL-terminated name) of the main database, by the statement itself.
int allow_only_insert_into(void* table, int action, const char* object, const char* column, const char* database,
                           const char* trigger);

}  // namespace qv::strategy
