/*
 * Downloads the tick archive of one kind and has it unpacked. download_tick checks the session,
 * works out from the stored minute files which last date to send, and streams the reply into the
 * archive file. It returns 0 without a session, 2 when the service refuses and 1 after unpacking.
 * Old minute files are removed through _ResetTick only between a complete download and the call of
 * _CreateData.
 */
#include "common/py/errors.hpp"
#include "common/py/http.hpp"
#include "common/py/terminal.hpp"
#include "common/py/text.hpp"
#include "tsr.hpp"
#include "webdata/tick_store.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

namespace {

// The service's refusal: the whole body is this one byte.
constexpr std::string_view kRefusal = "2";
constexpr std::size_t kPiece = 8192;

py::str fs_text(const std::string& bytes)
{
    // On POSIX, bytes that do not decode become surrogate escapes, so fs_bytes gives back the same
    // path.
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// os.fsencode of a str, bytes or path-like object.
std::string fs_bytes(py::handle path)
{
    PyObject* encoded = nullptr;
    // The converter returns a new reference, which holder releases after the copy, and it refuses
    // a path with an embedded null.
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    auto holder = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

py::object concat(py::handle a, py::handle b)
{
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object reset_tick(const Call& c)
{
    // The conversion needs the GIL, so it is done before the removal releases it.
    std::string path = fs_bytes(c[0]);
    qv::py::guarded([&] {
        py::gil_scoped_release nogil;
        remove_tree(path);
    });
    return py::none();
}

py::object download_tick(const Tsr& t, const Call& c)
{
    py::handle kind = c[0];
    // This comes before the session check, so a missing APPDATA raises even when there is no
    // session.
    std::string folder = qv::py::guarded([] { return download_folder(); });
    if (!has_session(*t.session, c)) return py::int_(0);
    // The password is read only after the session check, because GetStatus may have just replaced
    // it with the terminal's.
    py::str digest = qv::py::password_digest(qv::py::lookup(c, "_passwd"));

    py::str folder_text = fs_text(folder);
    py::object archive_text = concat(concat(folder_text, py::str("/")), kind);
    // kind becomes part of paths: one plain name only, so no argument reaches
    // outside the store.
    if (!is_plain_name(qv::py::utf8(kind)))
        throw py::value_error("kind must be one plain name, not " + py::repr(kind).cast<std::string>());
    std::string archive = fs_bytes(archive_text);

    // Without an archive on disk the minute files are not looked at: the request sends "0" and
    // nothing is reset.
    py::object last_date = py::str("0");
    bool reset = false;
    py::object kind_folder;
    if (is_regular_file(archive)) {
        // Only the first letter changes, so "future" is looked for in Minutes/Future under the
        // download folder.
        py::object head = kind[py::slice(0, 1, 1)].attr("upper")();
        kind_folder = concat(concat(folder_text, py::str("/Minutes/")), concat(head, kind[py::slice(1, {}, {})]));
        std::string kind_path = fs_bytes(kind_folder);
        std::string kind_bytes(qv::py::utf8(kind));
        StoreReach reach = qv::py::guarded([&] {
            // sorted_names throws for a missing folder, so it is made first; a new, empty one
            // gives "0" and no reset.
            make_folders(kind_path);
            return store_reach(sorted_names(kind_path), kind_bytes);
        });
        last_date = fs_text(reach.last_date);
        reset = reach.reset;
    }

    std::string body = qv::py::form_body(
        {{"email", qv::py::lookup(c, "_email")}, {"passwd", digest}, {"kind", kind}, {"last_date", last_date}});
    qv::py::guarded([&] { make_folders(folder); });

    using qv::py::HttpStyle;
    auto request = qv::py::make_request(HttpStyle::Requests, web_url(kTickArchivePath), true, std::move(body));
    request.fails = http::client_or_server_error;
    ArchiveFile file;
    bool held = false;  // a first piece that is exactly the refusal, written once more follows
    std::size_t pieces = 0;
    qv::py::http_stream(
        request, HttpStyle::Requests, [&](const http::Head&) { file.open(archive); },
        [&](std::string_view piece) {
            // A lone "2" may be the refusal or just the first byte of an archive, so it is held
            // back. Pieces "2" and "abc" are written as "2abc"; if nothing follows, held stays
            // true and the function returns 2.
            if (pieces++ == 0 && piece == kRefusal) {
                held = true;
                return;
            }
            if (held) {
                file.write(kRefusal);
                held = false;
            }
            file.write(piece);
        },
        kPiece);
    // An explicit close reports a late write error before any old minute file is removed; the
    // destructor would drop it.
    qv::py::guarded([&] { file.close(); });
    if (held) return py::int_(2);

    // Only a whole archive that is not the refusal costs the old minute files.
    if (reset) {
        PyObject* arg = kind_folder.ptr();
        late_call(c, "_ResetTick", t.reset_tick, [&] { return reset_tick(Call{c.globals, &arg, 1}); }, kind_folder);
    }
    // _CreateData joins its two arguments with "/", which gives the path of the archive just
    // written.
    qv::py::lookup(c, "_CreateData")(folder_text, kind);
    return py::int_(1);
}

}  // namespace qv::webdata::py
