#include "create_data.hpp"

#include "common/py/errors.hpp"
#include "webdata/archive.hpp"

namespace qv::webdata::py {

namespace py = pybind11;

namespace {

py::object steal(PyObject* o)
{
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// os.fsencode(value) as open() takes a file name: str, bytes or path-like.
std::string fs_bytes(py::handle value)
{
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(value.ptr(), &out)) throw py::error_already_set();
    py::object bytes = steal(out);
    return std::string(PyBytes_AS_STRING(out), static_cast<std::size_t>(PyBytes_GET_SIZE(out)));
}

py::str fs_text(const std::string& bytes)
{
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))).release());
}

[[noreturn]] void raise(py::object error)
{
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The member as tarfile describes it in its filter errors.
py::object tar_info(py::module_& tarfile, const MemberRefused& e)
{
    py::object info = tarfile.attr("TarInfo")(fs_text(e.name));
    info.attr("type") = py::bytes(&e.type, 1);
    info.attr("linkname") = fs_text(e.linkname);
    return info;
}

[[noreturn]] void raise_refused(const MemberRefused& e)
{
    auto tarfile = py::module_::import("tarfile");
    py::object info = tar_info(tarfile, e);
    using Rule = MemberRefused::Rule;
    switch (e.rule) {
    case Rule::AbsolutePath: raise(tarfile.attr("AbsolutePathError")(info));
    case Rule::OutsideDestination: raise(tarfile.attr("OutsideDestinationError")(info, fs_text(e.path)));
    case Rule::AbsoluteLink: raise(tarfile.attr("AbsoluteLinkError")(info));
    case Rule::LinkOutsideDestination:
        raise(tarfile.attr("LinkOutsideDestinationError")(info, fs_text(e.path)));
    case Rule::LinkOnTheWay: break;
    }
    // tarfile has no class of its own for this: its base class, with the member.
    py::object message = py::str("{!r} would be written through the symbolic link {!r}")
                             .attr("format")(info.attr("name"), fs_text(e.path));
    py::object error = tarfile.attr("FilterError")(message);
    error.attr("tarinfo") = info;
    raise(error);
}

}  // namespace

py::object create_data(const qv::py::Call& call)
{
    // path + "/" + fname, with the interpreter's own TypeError for non-text.
    steal(PyNumber_Add(steal(PyNumber_Add(call[0].ptr(), py::str("/").ptr())).ptr(), call[1].ptr()));
    std::string path = fs_bytes(call[0]);
    std::string fname = fs_bytes(call[1]);
    try {
        py::gil_scoped_release nogil;
        qv::webdata::create_data(path, fname);
    } catch (const MemberRefused& e) {
        raise_refused(e);
    } catch (const ArchiveReadError& e) {
        raise(py::module_::import("tarfile").attr("ReadError")(e.what()));
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        qv::py::set_error_from_current();
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace qv::webdata::py
