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

// The kind as the download uses it, read once from the argument (lower case,
// "stock"): the text of the form field, the bytes that name the tick archive
// and pick the store's rule, and its kind folder, the kind with its first
// character upper-cased ("Minutes/Stock").
struct TickKind {
    py::handle text;
    std::string name;
    py::object folder_text;  // the kind folder's full path as text, for _ResetTick
    std::string folder;      // the kind folder, relative to the download folder
    std::string folder_path;
};

TickKind tick_kind(py::handle kind, const py::str& download_text, const std::string& download)
{
    using qv::py::add;
    // TypeError for a kind that is no text, before anything else of it is read.
    add(add(download_text, py::str("/")), kind);
    // kind becomes part of paths: one plain name only, so no argument reaches
    // outside the store.
    if (!is_plain_name(qv::py::utf8(kind)))
        throw py::value_error("kind must be one plain name, not " + py::repr(kind).cast<std::string>());
    TickKind k;
    k.text = kind;
    k.name = qv::py::fs_bytes(kind);
    py::object head = qv::py::slice(kind, 0, 1).attr("upper")();
    py::object folder_name = add(head, qv::py::slice(kind, py::int_(1), py::none()));
    k.folder_text = add(add(download_text, py::str("/Minutes/")), folder_name);
    k.folder = "Minutes/" + qv::py::fs_bytes(folder_name);
    k.folder_path = download + "/" + k.folder;
    return k;
}

// The reset of the last_date rule, taking effect only once the new archive
// has unpacked whole: the kind's members go into a fresh folder beside the
// kind folder, and _ResetTick (as the globals hold it then) removes the old
// folder just before the fresh one takes its place. On any failure before
// that the old folder stays as it was.
void reset_and_unpack(const Session& s, const Call& c, const std::string& download, const TickKind& kind)
{
    FreshFolder fresh{kind.folder, {}, {}};
    unpack(download, kind.name, &fresh);
    if (s.own.still_own(c, {"_ResetTick"})) {
        qv::py::guarded([&] {
            py::gil_scoped_release nogil;
            swap_in(fresh);
        });
        return;
    }
    try {
        qv::py::lookup(c, "_ResetTick")(kind.folder_text);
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

py::object reset_tick(py::handle path)
{
    std::string bytes = qv::py::fs_bytes(path);
    qv::py::guarded([&] {
        py::gil_scoped_release nogil;
        remove_tree(bytes);
    });
    return py::none();
}

py::object download_tick(const Session& s, const Call& c, py::handle kind_arg)
{
    std::string download = qv::py::guarded([] { return download_folder(); });
    if (!has_session(s, c)) return py::int_(0);
    py::str digest = qv::py::password_digest(qv::py::lookup(c, "_passwd"));

    py::str download_text = qv::py::fs_text(download);
    const TickKind kind = tick_kind(kind_arg, download_text, download);
    const std::string archive = download + "/" + kind.name;

    py::object last_date = py::str("0");
    bool reset = false;
    if (is_regular_file(archive)) {
        const bool own_reset = s.own.still_own(c, {"_ResetTick"});
        StoreReach reach = qv::py::guarded([&] {
            py::gil_scoped_release nogil;
            // What a download cut short left would hide files or force a reset.
            clear_leftovers(kind.folder_path);
            make_folders(kind.folder_path);
            StoreReach r = store_reach(sorted_names(kind.folder_path), kind.name);
            // The removal comes before the request: what would stop it stops
            // the download here, with nothing sent and the folder as it was.
            if (r.reset && own_reset) check_removable(kind.folder_path);
            return r;
        });
        last_date = qv::py::fs_text(reach.last_date);
        reset = reach.reset;
    }

    std::string body = qv::py::form_body(
        {{"email", qv::py::lookup(c, "_email")}, {"passwd", digest}, {"kind", kind.text}, {"last_date", last_date}});
    qv::py::guarded([&] { make_folders(download); });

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
        qv::py::lookup(c, "_CreateData")(download_text, kind.text);
    } else if (s.own.still_own(c, {"_CreateData"})) {
        reset_and_unpack(s, c, download, kind);
    } else {
        // A script's own unpacking goes into the download folder: the old
        // kind folder has to go first.
        late_call(c, s, "_ResetTick", [&] { return reset_tick(kind.folder_text); }, kind.folder_text);
        qv::py::lookup(c, "_CreateData")(download_text, kind.text);
    }
    return py::int_(1);
}

}  // namespace qv::webdata::py
