/*
 * Carries SQL work from Python values to a Database. Opening, running and committing all go
 * through one wrapper that drops the GIL for the SQLite call and turns what it throws into a
 * Python exception. Python values are therefore converted to C++ text before the wrapper is
 * entered, and exception objects are built only once the GIL is held again.
 */
#include "sqlite.hpp"

#include "common/py/exceptions.hpp"
#include "common/py/str.hpp"

namespace qv::strategy::py {

namespace {

const char* class_name(SqlErrorClass cls)
{
    switch (cls) {
    case SqlErrorClass::Operational: return "OperationalError";
    case SqlErrorClass::Integrity: return "IntegrityError";
    case SqlErrorClass::Programming: return "ProgrammingError";
    case SqlErrorClass::Interface: return "InterfaceError";
    case SqlErrorClass::Internal: return "InternalError";
    case SqlErrorClass::Data: return "DataError";
    // Memory is listed only to complete the switch: raise() deals with it before asking for a
    // name.
    case SqlErrorClass::Database:
    case SqlErrorClass::Memory: break;
    }
    return "DatabaseError";
}

[[noreturn]] void raise(const SqlError& e)
{
    if (e.cls == SqlErrorClass::Memory) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    py::object cls = py::module_::import("sqlite3").attr(class_name(e.cls));
    py::object err = cls(py::str(e.message));
    // A negative code leaves both attributes unset; a code without a known name keeps its number
    // and gets None as its name.
    if (e.code >= 0) {
        err.attr("sqlite_errorcode") = e.code;
        const char* name = sqlite_error_name(e.code);
        err.attr("sqlite_errorname") = name ? py::object(py::str(name)) : py::object(py::none());
    }
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw py::error_already_set();
}

// f() with the GIL released; SQLite's failures as sqlite3's exceptions.
template <class F>
void unlocked(F&& f)
{
    try {
        // Lives inside the try block, so unwinding takes the GIL back before a handler touches
        // Python.
        py::gil_scoped_release nogil;
        f();
    } catch (const SqlError& e) {
        raise(e);
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        qv::py::set_error_from_current();
        throw py::error_already_set();
    }
}

}  // namespace

Connection::Connection(py::handle path)
{
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
    auto bytes = py::reinterpret_steal<py::bytes>(raw);
    std::string name(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
    unlocked([&] { db_ = std::make_unique<Database>(name); });
}

void Connection::execute(py::handle sql, const std::vector<std::string_view>& params)
{
    if (!PyUnicode_Check(sql.ptr())) {
        PyErr_Format(PyExc_TypeError, "execute() argument 1 must be str, not %.200s", Py_TYPE(sql.ptr())->tp_name);
        throw py::error_already_set();
    }
    execute(qv::py::utf8(sql), params);
}

void Connection::execute(std::string_view sql, const std::vector<std::string_view>& params)
{
    // The views are not copied here: the caller keeps the text behind `sql` and `params` alive
    // while other threads may run.
    unlocked([&] { db_->run(sql, params); });
}

void Connection::commit()
{
    unlocked([&] { db_->commit(); });
}

py::object set_db_path(const qv::py::Call& c)
{
    auto [path] = c.args<1>();
    qv::py::assign(c, "db_path", path);
    return py::none();
}

}  // namespace qv::strategy::py
