// SQLite work from Python values: the file a path value names, the GIL
// released while SQLite runs, and its failures as the sqlite3 module's
// exceptions; and the module state `db_path` that names the file.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common/py/function.hpp"
#include "strategy/trade_db.hpp"

namespace qv::strategy::py {

namespace py = pybind11;

// A connection opened as sqlite3.connect(path) opens it: a str, bytes or
// os.PathLike path, anything else the interpreter's TypeError.
class Connection {
public:
    explicit Connection(py::handle path);
    // cursor.execute(sql, params): `sql` must be a str; `params` are text.
    void execute(py::handle sql, const std::vector<std::string_view>& params = {});
    void execute(std::string_view sql, const std::vector<std::string_view>& params = {});
    void commit();
    Database& database() { return *db_; }

private:
    std::unique_ptr<Database> db_;
};

// set_db_path(path) of both modules: `db_path = path`, unchecked.
py::object set_db_path(const qv::py::Call& c);

}  // namespace qv::strategy::py
