// The local trade file: SQLite connections opened per call, one statement at
// a time, errors carrying what the interpreter's sqlite3 module reports.
#pragma once

#include <sqlite3.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qv::strategy {

// The exception classes of the sqlite3 module, chosen from SQLite's result
// code the way the interpreter chooses them.
enum class SqlErrorClass { Operational, Database, Integrity, Programming, Interface, Internal, Data, Memory };

struct SqlError : std::exception {
    SqlErrorClass cls;
    int code;  // SQLite's extended result code, -1 when the error is not SQLite's own
    std::string message;
    SqlError(SqlErrorClass c, int rc, std::string msg) : cls(c), code(rc), message(std::move(msg)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// "SQLITE_CONSTRAINT_UNIQUE" and so on; nullptr for a code SQLite does not define.
const char* sqlite_error_name(int code) noexcept;

// How long a statement waits for a file another connection holds locked:
// the interpreter's sqlite3 default.
inline constexpr int kBusyWaitMs = 5000;

// The creating statement of the trade table in each module's own layout.
extern const char* const kRaziziTable;        // provex_db: times declared TEXT
extern const char* const kProvexRaziziTable;  // Provex: times declared TIME

// Gate for the statements of one connection (an SQLite authorizer).
using Authorizer = int (*)(void*, int, const char*, const char*, const char*, const char*);

class Database {
public:
    // Opens (and creates) the file; the name is never read as a URI. The empty
    // name is SQLite's private temporary database.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `sql`, which must be a single statement (comments and blanks may
    // follow it), binding `params` as text; a query's rows are not read.
    void run(std::string_view sql, const std::vector<std::string_view>& params = {});
    // Commits the transaction the statement left open, if any.
    void commit();
    void set_authorizer(Authorizer gate, void* data);

private:
    [[noreturn]] void fail(int rc);
    static int busy_wait(void* self, int count) noexcept;

    sqlite3* db_ = nullptr;
    std::exception_ptr interrupted_;
};

// The creating statement run on `path` and committed.
void create_table(const std::string& path, const char* statement);

// `sql` run on `path` as one statement and committed.
void run_statement(const std::string& path, std::string_view sql, const std::vector<std::string_view>& params = {});

}  // namespace qv::strategy
