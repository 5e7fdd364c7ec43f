#include "create_data.hpp"

#include "common/py/exceptions.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "webdata/archive.hpp"

namespace qv::webdata::py {

namespace py = pybind11;

namespace {

using qv::py::fs_bytes;
using qv::py::fs_text;
using qv::py::raise_object;

// The member as tarfile describes it in its filter errors.
py::object tar_info(py::module_& tarfile, const MemberRefused& e)
{
    // A folder's name without its trailing "/", as tarfile reads it.
    std::string name = e.name;
    if (e.type == '5')
        while (name.size() > 1 && name.back() == '/') name.pop_back();
    py::object info = tarfile.attr("TarInfo")(fs_text(name));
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
    case Rule::AbsolutePath: raise_object(tarfile.attr("AbsolutePathError")(info));
    case Rule::OutsideDestination: raise_object(tarfile.attr("OutsideDestinationError")(info, fs_text(e.path)));
    case Rule::AbsoluteLink: raise_object(tarfile.attr("AbsoluteLinkError")(info));
    case Rule::LinkOutsideDestination:
        raise_object(tarfile.attr("LinkOutsideDestinationError")(info, fs_text(e.path)));
    case Rule::LinkOnTheWay:
    case Rule::TickArchive: break;
    }
    // tarfile has no class of its own for these: its base class, with the member.
    const char* text = e.rule == Rule::TickArchive ? "{!r} would replace the tick archive {!r}"
                                                   : "{!r} would be written through the symbolic link {!r}";
    py::object message = py::str(text).attr("format")(info.attr("name"), fs_text(e.path));
    py::object error = tarfile.attr("FilterError")(message);
    error.attr("tarinfo") = info;
    raise_object(error);
}

}  // namespace

void unpack(const std::string& path, const std::string& fname, FreshFolder* fresh)
{
    try {
        py::gil_scoped_release nogil;
        qv::webdata::create_data(path, fname, fresh);
    } catch (const MemberRefused& e) {
        raise_refused(e);
    } catch (const ArchiveReadError& e) {
        raise_object(py::module_::import("tarfile").attr("ReadError")(e.what()));
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        qv::py::set_error_from_current();
        throw py::error_already_set();
    }
}

py::object create_data(const qv::py::Call& c)
{
    auto [path, fname] = c.args<2>();
    // path + "/" + fname, with the interpreter's own TypeError for non-text.
    qv::py::add(qv::py::add(path, py::str("/")), fname);
    unpack(fs_bytes(path), fs_bytes(fname), nullptr);
    return py::none();
}

}  // namespace qv::webdata::py
