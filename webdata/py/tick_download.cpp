#include "common/py/exceptions.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/py/terminal.hpp"
#include "create_data.hpp"
#include "tsr.hpp"
#include "webdata/tick_store.hpp"
#include "webdata/web_service.hpp"

namespace qv::webdata::py {

namespace {

// The service's refusal: the whole body is this one byte.
constexpr std::string_view kRefusal = "2";
constexpr std::size_t kPiece = 8192;

// The reset of the last_date rule, taking effect only once the new archive
// has unpacked whole: the kind's members go into a fresh folder beside the
// kind folder, and _ResetTick (as the globals hold it then) removes the old
// folder just before the fresh one takes its place. On any failure before
// that the old folder stays as it was.
void reset_and_unpack(const Tsr& t, const Call& c, const std::string& folder, const std::string& fname,
                      py::handle kind_folder, const std::string& kind)
{
    FreshFolder fresh{kind};
    unpack(folder, fname, &fresh);
    if (t.session->own.still_own(c, {"_ResetTick"})) {
        qv::py::guarded([&] {
            py::gil_scoped_release nogil;
            swap_in(fresh);
        });
        return;
    }
    try {
        qv::py::lookup(c, "_ResetTick")(kind_folder);
    } catch (...) {
        py::gil_scoped_release nogil;
        discard(fresh);
        throw;
    }
    qv::py::guarded([&] {
        py::gil_scoped_release nogil;
        put_in_place(fresh);
    });
}

}  // namespace

py::object reset_tick(const Call& c)
{
    std::string path = qv::py::fs_bytes(c[0]);
    qv::py::guarded([&] {
        py::gil_scoped_release nogil;
        remove_tree(path);
    });
    return py::none();
}

py::object download_tick(const Tsr& t, const Call& c)
{
    py::handle kind = c[0];
    std::string folder = qv::py::guarded([] { return download_folder(); });
    if (!has_session(*t.session, c)) return py::int_(0);
    py::str digest = qv::py::password_digest(qv::py::lookup(c, "_passwd"));

    using qv::py::add;
    using qv::py::fs_bytes;
    py::str folder_text = qv::py::fs_text(folder);
    py::object archive_text = add(add(folder_text, py::str("/")), kind);
    // kind becomes part of paths: one plain name only, so no argument reaches
    // outside the store.
    if (!is_plain_name(qv::py::utf8(kind)))
        throw py::value_error("kind must be one plain name, not " + py::repr(kind).cast<std::string>());
    std::string archive = fs_bytes(archive_text);
    std::string fname = fs_bytes(kind);

    py::object last_date = py::str("0");
    bool reset = false;
    py::object kind_folder;
    std::string kind_path;
    if (is_regular_file(archive)) {
        py::object head = qv::py::slice(kind, 0, 1).attr("upper")();
        py::object rest = qv::py::slice(kind, py::int_(1), py::none());
        kind_folder = add(add(folder_text, py::str("/Minutes/")), add(head, rest));
        kind_path = fs_bytes(kind_folder);
        std::string kind_bytes(qv::py::utf8(kind));
        StoreReach reach = qv::py::guarded([&] {
            make_folders(kind_path);
            return store_reach(sorted_names(kind_path), kind_bytes);
        });
        last_date = qv::py::fs_text(reach.last_date);
        reset = reach.reset;
    }

    std::string body = qv::py::form_body(
        {{"email", qv::py::lookup(c, "_email")}, {"passwd", digest}, {"kind", kind}, {"last_date", last_date}});
    qv::py::guarded([&] { make_folders(folder); });

    using qv::py::HttpStyle;
    auto request = qv::py::make_request(HttpStyle::Requests, web_url(kTickArchivePath), true, std::move(body));
    request.fails = http::redirect_or_error;
    ArchiveFile file;
    bool held = false;  // a first piece that is exactly the refusal, written once more follows
    std::size_t pieces = 0;
    try {
        qv::py::http_stream(
            request, HttpStyle::Requests, [&](const http::Head&) { file.open(archive); },
            [&](std::string_view piece) {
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
    } catch (...) {
        // A transfer cut short leaves what came on disk.
        try {
            file.flush();
        } catch (...) {
        }
        throw;
    }
    qv::py::guarded([&] { file.close(); });
    if (held) return py::int_(2);

    if (!reset) {
        qv::py::lookup(c, "_CreateData")(folder_text, kind);
    } else if (t.session->own.still_own(c, {"_CreateData"})) {
        reset_and_unpack(t, c, folder, fname, kind_folder, kind_path.substr(folder.size() + 1));
    } else {
        // A script's own unpacking goes into the download folder: the old
        // kind folder has to go first.
        PyObject* arg = kind_folder.ptr();
        late_call(c, *t.session, "_ResetTick", [&] { return reset_tick(Call{c.globals, &arg, 1}); }, kind_folder);
        qv::py::lookup(c, "_CreateData")(folder_text, kind);
    }
    return py::int_(1);
}

}  // namespace qv::webdata::py
