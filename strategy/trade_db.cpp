/*
 * Runs single SQL statements on an SQLite file and reports SQLite's failures as SqlError with an
 * exception class, code and message. A Database opens the file, run compiles, binds and steps one
 * statement, and commit ends a transaction if one is open. Failing return codes go to fail, which
 * throws on every path. While another connection holds a lock, SQLite calls busy_wait, which
 * leaves an interrupt in interrupted_ for fail to rethrow.
 */
#include "trade_db.hpp"

#include <chrono>
#include <thread>

#include "common/interrupt.hpp"

namespace qv::strategy {

// The two tables share these columns and differ in the indent and in the type of the two time
// columns. SQLite keeps the CREATE text in its schema table, so even the blanks end up in the
// file.
#define QV_COLUMNS(indent, time)                                 \
    indent "SerialNumber INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n" \
    indent "ITEM VARCHAR(20) NULL DEFAULT NULL,\n"               \
    indent "ODate DATE NULL DEFAULT NULL,\n"                     \
    indent "OTime " time " NULL DEFAULT NULL,\n"                 \
    indent "OPrice INT NULL DEFAULT NULL,\n"                     \
    indent "BorS CHAR NULL DEFAULT NULL,\n"                      \
    indent "Number INT NULL DEFAULT NULL,\n"                     \
    indent "CDate DATE NULL DEFAULT NULL,\n"                     \
    indent "CTime " time " NULL DEFAULT NULL,\n"                 \
    indent "CPrice INT NULL DEFAULT NULL,\n"                     \
    indent "Comment VARCHAR(50) NULL DEFAULT NULL,\n"            \
    indent "Tax INT NULL DEFAULT NULL,\n"                        \
    indent "Fee INT NULL DEFAULT NULL,\n"                        \
    indent "PID VARCHAR(20) NULL DEFAULT NULL,\n"                \
    indent "ID VARCHAR(20) NULL DEFAULT NULL\n"

const char* const kRaziziTable = "CREATE TABLE Razizi (\n" QV_COLUMNS("            ", "TEXT") "        )";
// A column declared TIME has numeric affinity, unlike TEXT: "09:00:00" stays text in both, but
// "90000" would be stored as an integer here.
const char* const kProvexRaziziTable = "CREATE TABLE Razizi (\n" QV_COLUMNS("        ", "TIME") "    )";

#undef QV_COLUMNS

namespace {

SqlErrorClass class_of(int rc)
{
    // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, is 8 * 256 + 19, and 19 is
    // SQLITE_CONSTRAINT, hence Integrity.
    switch (rc & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return SqlErrorClass::Internal;
    case SQLITE_NOMEM: return SqlErrorClass::Memory;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return SqlErrorClass::Operational;
    case SQLITE_TOOBIG: return SqlErrorClass::Data;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return SqlErrorClass::Integrity;
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return SqlErrorClass::Interface;
    default: return SqlErrorClass::Database;
    }
}

// What follows a statement, without blanks and comments: the interpreter
// refuses a text whose rest is not empty (an unterminated /* comment ends it).
bool only_blanks_and_comments(std::string_view rest)
{
    std::size_t i = 0;
    while (i < rest.size()) {
        char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            std::size_t end = rest.find('\n', i);
            if (end == std::string_view::npos) return true;
            i = end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            std::size_t end = rest.find("*/", i + 2);
            if (end == std::string_view::npos) return true;
            i = end + 2;
        } else {
            // A semicolon counts as content, so "SELECT 1;;" is refused for its second one.
            return false;
        }
    }
    return true;
}

// Finalizes on every way out of a scope, exceptions included; a null stmt, left by a failed
// prepare or an empty text, is a no-op for sqlite3_finalize. A copy would finalize the same
// statement twice.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

const char* sqlite_error_name(int code) noexcept
{
#define N(x) \
    case x: return #x;
    switch (code) {
        N(SQLITE_OK) N(SQLITE_ERROR) N(SQLITE_INTERNAL) N(SQLITE_PERM) N(SQLITE_ABORT) N(SQLITE_BUSY)
        N(SQLITE_LOCKED) N(SQLITE_NOMEM) N(SQLITE_READONLY) N(SQLITE_INTERRUPT) N(SQLITE_IOERR) N(SQLITE_CORRUPT)
        N(SQLITE_NOTFOUND) N(SQLITE_FULL) N(SQLITE_CANTOPEN) N(SQLITE_PROTOCOL) N(SQLITE_EMPTY) N(SQLITE_SCHEMA)
        N(SQLITE_TOOBIG) N(SQLITE_CONSTRAINT) N(SQLITE_MISMATCH) N(SQLITE_MISUSE) N(SQLITE_NOLFS) N(SQLITE_AUTH)
        N(SQLITE_FORMAT) N(SQLITE_RANGE) N(SQLITE_NOTADB) N(SQLITE_NOTICE) N(SQLITE_WARNING) N(SQLITE_ROW)
        N(SQLITE_DONE) N(SQLITE_ERROR_MISSING_COLLSEQ) N(SQLITE_ERROR_RETRY) N(SQLITE_ERROR_SNAPSHOT)
        N(SQLITE_IOERR_READ) N(SQLITE_IOERR_SHORT_READ) N(SQLITE_IOERR_WRITE) N(SQLITE_IOERR_FSYNC)
        N(SQLITE_IOERR_DIR_FSYNC) N(SQLITE_IOERR_TRUNCATE) N(SQLITE_IOERR_FSTAT) N(SQLITE_IOERR_UNLOCK)
        N(SQLITE_IOERR_RDLOCK) N(SQLITE_IOERR_DELETE) N(SQLITE_IOERR_BLOCKED) N(SQLITE_IOERR_NOMEM)
        N(SQLITE_IOERR_ACCESS) N(SQLITE_IOERR_CHECKRESERVEDLOCK) N(SQLITE_IOERR_LOCK) N(SQLITE_IOERR_CLOSE)
        N(SQLITE_IOERR_DIR_CLOSE) N(SQLITE_IOERR_SHMOPEN) N(SQLITE_IOERR_SHMSIZE) N(SQLITE_IOERR_SHMLOCK)
        N(SQLITE_IOERR_SHMMAP) N(SQLITE_IOERR_SEEK) N(SQLITE_IOERR_DELETE_NOENT) N(SQLITE_IOERR_MMAP)
        N(SQLITE_IOERR_GETTEMPPATH) N(SQLITE_IOERR_CONVPATH) N(SQLITE_IOERR_VNODE) N(SQLITE_IOERR_AUTH)
        N(SQLITE_IOERR_BEGIN_ATOMIC) N(SQLITE_IOERR_COMMIT_ATOMIC) N(SQLITE_IOERR_ROLLBACK_ATOMIC)
        N(SQLITE_IOERR_DATA) N(SQLITE_IOERR_CORRUPTFS) N(SQLITE_LOCKED_SHAREDCACHE) N(SQLITE_LOCKED_VTAB)
        N(SQLITE_BUSY_RECOVERY) N(SQLITE_BUSY_SNAPSHOT) N(SQLITE_BUSY_TIMEOUT) N(SQLITE_CANTOPEN_NOTEMPDIR)
        N(SQLITE_CANTOPEN_ISDIR) N(SQLITE_CANTOPEN_FULLPATH) N(SQLITE_CANTOPEN_CONVPATH)
        N(SQLITE_CANTOPEN_DIRTYWAL) N(SQLITE_CANTOPEN_SYMLINK) N(SQLITE_CORRUPT_VTAB) N(SQLITE_CORRUPT_SEQUENCE)
        N(SQLITE_CORRUPT_INDEX) N(SQLITE_READONLY_RECOVERY) N(SQLITE_READONLY_CANTLOCK)
        N(SQLITE_READONLY_ROLLBACK) N(SQLITE_READONLY_DBMOVED) N(SQLITE_READONLY_CANTINIT)
        N(SQLITE_READONLY_DIRECTORY) N(SQLITE_ABORT_ROLLBACK) N(SQLITE_CONSTRAINT_CHECK)
        N(SQLITE_CONSTRAINT_COMMITHOOK) N(SQLITE_CONSTRAINT_FOREIGNKEY) N(SQLITE_CONSTRAINT_FUNCTION)
        N(SQLITE_CONSTRAINT_NOTNULL) N(SQLITE_CONSTRAINT_PRIMARYKEY) N(SQLITE_CONSTRAINT_TRIGGER)
        N(SQLITE_CONSTRAINT_UNIQUE) N(SQLITE_CONSTRAINT_VTAB) N(SQLITE_CONSTRAINT_ROWID)
        N(SQLITE_CONSTRAINT_PINNED) N(SQLITE_CONSTRAINT_DATATYPE) N(SQLITE_NOTICE_RECOVER_WAL)
        N(SQLITE_NOTICE_RECOVER_ROLLBACK) N(SQLITE_WARNING_AUTOINDEX) N(SQLITE_AUTH_USER)
        N(SQLITE_OK_LOAD_PERMANENTLY) N(SQLITE_OK_SYMLINK)
    }
#undef N
    return nullptr;
}

Database::Database(const std::string& path)
{
    // SQLite here reads "file:..." as a URI even without the flag; a relative
    // name that merely starts so is the file of that name.
    std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
    int rc = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // No destructor runs for a constructor that throws: release the handle here.
        try {
            // fail reads the code and message from the handle, so the close has to come after it.
            // SQLite normally returns a handle even when opening fails.
            fail(rc);
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    // From here on, calls return extended codes such as 2067 rather than the plain 19.
    sqlite3_extended_result_codes(db_, 1);
    // SQLite keeps this address, so the object must not move while the connection is open.
    sqlite3_busy_handler(db_, &Database::busy_wait, this);
}

Database::~Database() { sqlite3_close_v2(db_); }

// Returning 0 lets the blocked call fail with SQLITE_BUSY; 1 makes SQLite try again. The time
// waited is worked out from count alone: at count 3 it is 1 + 2 + 5 = 8 ms and the next delay 10
// ms; at count 13 it is 328 + 100 = 428 ms and the delay 100 ms, as far as kBusyWaitMs allows.
int Database::busy_wait(void* self, int count) noexcept
{
    // SQLite's own schedule of sleeps, ended early by Ctrl-C.
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
    int waited = 0;
    for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
    if (count >= kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
    if (waited >= kBusyWaitMs) return 0;
    auto* database = static_cast<Database*>(self);
    try {
        check_interrupt();
    } catch (...) {
        // An exception must not cross SQLite's C frames, so it is stored here and fail rethrows it
        // once the blocked call has returned.
        database->interrupted_ = std::current_exception();
        return 0;
    }
    int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, kBusyWaitMs - waited)));
    return 1;
}

void Database::fail(int rc)
{
    // The interrupt comes first, since the SQLITE_BUSY it caused would otherwise hide it. A null
    // handle means SQLite could not allocate one, so there is no message to read.
    if (interrupted_) std::rethrow_exception(interrupted_);
    if (db_ == nullptr) throw SqlError(SqlErrorClass::Memory, rc, "out of memory");
    int code = sqlite3_extended_errcode(db_);
    if (code == SQLITE_OK) code = rc;
    throw SqlError(class_of(code), code, sqlite3_errmsg(db_));
}

// SQLite calls gate while it compiles a statement, so it takes effect from the next run. data is
// kept as a bare pointer and must stay valid as long as gate is installed.
void Database::set_authorizer(Authorizer gate, void* data) { sqlite3_set_authorizer(db_, gate, data); }

void Database::run(std::string_view sql, const std::vector<std::string_view>& params)
{
    if (sql.find('\0') != std::string_view::npos)
        throw SqlError(SqlErrorClass::Programming, -1, "the query contains a null character");
    // The -1 asks for the current limit without changing it. A size below the limit also fits the
    // int that prepare takes.
    if (sql.size() >= static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, -1)))
        throw SqlError(SqlErrorClass::Data, -1, "query string is too large");
    Statement st;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail);
    if (rc != SQLITE_OK) fail(rc);
    // Checked before the step, so of "INSERT ...; DELETE ..." neither statement runs.
    if (!only_blanks_and_comments(std::string_view(tail, sql.data() + sql.size() - tail)))
        throw SqlError(SqlErrorClass::Programming, -1, "You can only execute one statement at a time.");
    if (st.stmt == nullptr) return;  // nothing but blanks and comments
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st.stmt))
        throw SqlError(SqlErrorClass::Programming, -1, "Incorrect number of bindings supplied.");
    // SQLite numbers parameters from 1. They are bound as text, and the column's affinity converts
    // them: "10648" goes into OPrice as the integer 10648. A view whose data is null binds NULL,
    // not an empty text.
    for (std::size_t i = 0; i < params.size(); ++i) {
        rc = sqlite3_bind_text(st.stmt, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                               SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) fail(rc);
    }
    // One step, as the interpreter's execute takes: a query's rows are not read.
    rc = sqlite3_step(st.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
}

void Database::commit()
{
    // With no transaction open, each statement has already committed itself, and COMMIT would be
    // an error.
    if (sqlite3_get_autocommit(db_)) return;
    Statement st;
    int rc = sqlite3_prepare_v2(db_, "COMMIT", -1, &st.stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.stmt);
    if (rc != SQLITE_DONE) fail(rc);
}

// Neither kRaziziTable nor kProvexRaziziTable says IF NOT EXISTS, so a second call with one of
// them on the same file throws an Operational SqlError.
void create_table(const std::string& path, const char* statement)
{
    Database db(path);
    db.run(statement);
    db.commit();
}

void run_statement(const std::string& path, std::string_view sql, const std::vector<std::string_view>& params)
{
    Database db(path);
    db.run(sql, params);
    db.commit();
}

}  // namespace qv::strategy
