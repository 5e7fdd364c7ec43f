#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace qv::webdata {

namespace {

using Parts = std::vector<std::string>;

// ---- paths

// The parts of a slash-separated name, without empty and "." parts.
Parts split(std::string_view name)
{
    Parts parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string join(const Parts& parts, std::size_t count)
{
    if (count == 0) return "/";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out;
}

std::string join(const Parts& parts) { return join(parts, parts.size()); }

// `name` applied to the absolute parts `base`: ".." drops the last part.
Parts apply(Parts base, const Parts& name)
{
    for (const auto& part : name) {
        if (part == "..") {
            if (!base.empty()) base.pop_back();
        } else {
            base.push_back(part);
        }
    }
    return base;
}

bool within(const Parts& path, const Parts& folder)
{
    if (path.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i)
        if (path[i] != folder[i]) return false;
    return true;
}

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) throw OsError(errno);
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + "/" + path;
}

// Where `path` (absolute) leads with the symbolic links that exist followed;
// parts that do not exist are taken as written (os.path.realpath, not strict).
Parts resolve(const std::string& path, int& hops)
{
    Parts done;
    Parts rest = split(path);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(rest[i]);
        std::string here = join(done);
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++hops > 40) continue;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0) continue;
        target.resize(static_cast<std::size_t>(n));
        done.pop_back();
        std::string next = target[0] == '/' ? target : join(done) + "/" + target;
        done = resolve(next, hops);
    }
    return done;
}

Parts resolve(const std::string& path)
{
    int hops = 0;
    return resolve(path, hops);
}

// ---- libarchive

struct ReadArchive {
    int fd = -1;
    archive* a = nullptr;
    archive_entry* first = nullptr;  // the header read at open, not yet handed out
    bool at_end = false;

    ReadArchive(const ReadArchive&) = delete;
    ReadArchive& operator=(const ReadArchive&) = delete;

    // Opens `file` (shown as `shown` in errors) and reads its first header,
    // so a file that is not a tar archive fails here, as tarfile.open does.
    ReadArchive(const std::string& file, const std::string& shown)
    {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw OsError(errno, shown);
        struct stat st;
        if (::fstat(fd, &st) != 0) fail_os(shown);
        if (S_ISDIR(st.st_mode)) {
            close_all();
            throw OsError(EISDIR, shown);
        }
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            close_all();
            throw ArchiveReadError("empty file");
        }
        a = archive_read_new();
        if (!a) {
            close_all();
            throw std::bad_alloc();
        }
        // Built-in decompressors only: a missing one would fork a program.
        if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_filter_bzip2(a) != ARCHIVE_OK ||
            archive_read_support_filter_xz(a) != ARCHIVE_OK || archive_read_support_filter_lzma(a) != ARCHIVE_OK ||
            archive_read_support_format_tar(a) != ARCHIVE_OK) {
            close_all();
            throw Error(ErrorKind::Runtime, "libarchive lacks built-in gzip, bzip2 or xz support");
        }
        if (archive_read_open_fd(a, fd, 256 * 1024) != ARCHIVE_OK) fail_read();
        first = read_header();
        if (!first) {
            // No member: a valid empty archive, unless nothing at all came out.
            if (archive_filter_bytes(a, 0) == 0) {
                close_all();
                throw ArchiveReadError("empty file");
            }
        }
        // One layer of compression at most, as tarfile reads it.
        if (archive_filter_count(a) > 2) {
            close_all();
            throw ArchiveReadError("not a tar archive: compressed more than once");
        }
    }

    ~ReadArchive() { close_all(); }

    // The next member's header, or nullptr at the end of the archive.
    archive_entry* next()
    {
        if (first) {
            archive_entry* e = first;
            first = nullptr;
            return e;
        }
        return at_end ? nullptr : read_header();
    }

    void close()
    {
        if (a && archive_read_close(a) != ARCHIVE_OK) fail_read();
        close_all();
    }

    [[noreturn]] void fail_read()
    {
        std::string message = archive_error_string(a) ? archive_error_string(a) : "damaged archive";
        close_all();
        throw ArchiveReadError(message);
    }

private:
    archive_entry* read_header()
    {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) {
            at_end = true;
            return nullptr;
        }
        if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) fail_read();
        return e;
    }

    [[noreturn]] void fail_os(const std::string& shown)
    {
        int err = errno;
        close_all();
        throw OsError(err, shown);
    }

    void close_all() noexcept
    {
        if (a) archive_read_free(a);
        a = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct DiskWriter {
    archive* w;
    DiskWriter()
    {
        w = archive_write_disk_new();
        if (!w) throw std::bad_alloc();
        // Modes and times as stored; no owners; an existing file is replaced
        // by a new one, never written through.
        archive_write_disk_set_options(w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    ~DiskWriter() { archive_write_free(w); }

    [[noreturn]] void fail(const std::string& path) const
    {
        int err = archive_errno(w);
        if (err > 0) throw OsError(err, path);
        throw Error(ErrorKind::Runtime, archive_error_string(w) ? archive_error_string(w) : "cannot write " + path);
    }

    // Sets the folders' modes and times, kept back until their members are in.
    void close(const std::string& folder)
    {
        if (archive_write_close(w) < ARCHIVE_WARN) fail(folder);
    }
};

char type_flag(archive_entry* e)
{
    if (archive_entry_hardlink(e)) return '1';
    switch (archive_entry_filetype(e)) {
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '0';
    }
}

// ---- extraction

// A regular member of the tick archive: its name as stored, and the parts of
// where it was written, relative to the download folder.
struct Noted {
    std::string name;
    Parts parts;
};

class Extraction {
public:
    // `folder`: absolute parts of the folder, its symbolic links resolved.
    explicit Extraction(Parts folder) : folder_(std::move(folder)) {}

    void run(ReadArchive& in, std::vector<Noted>* noted)
    {
        DiskWriter out;
        while (archive_entry* e = in.next()) {
            check_interrupt();
            const char* raw = archive_entry_pathname(e);
            if (!raw) raw = archive_entry_pathname_utf8(e);
            if (!raw) throw ArchiveReadError("a member name that cannot be read");
            std::string name = raw;
            if (!extract(in, out, e, name)) continue;
            if (noted && type_flag(e) == '0') noted->push_back({name, Parts(rel_.begin(), rel_.end())});
        }
        out.close(join(folder_));
        in.close();
    }

private:
    Parts folder_;
    Parts rel_;  // where the current member goes, relative to folder_

    [[noreturn]] void refuse(MemberRefused::Rule rule, const std::string& name, archive_entry* e,
                             const std::string& path) const
    {
        const char* link = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : archive_entry_symlink(e);
        throw MemberRefused(rule, name, type_flag(e), link ? link : "", path);
    }

    // A symbolic link at `link` on the member's way.
    [[noreturn]] void refuse_link(const std::string& name, archive_entry* e, const std::string& link) const
    {
        Parts lands = resolve(join(apply(folder_, rel_)));
        if (!within(lands, folder_)) refuse(MemberRefused::Rule::OutsideDestination, name, e, join(lands));
        refuse(MemberRefused::Rule::LinkOnTheWay, name, e, link);
    }

    // The folder and the first `count` parts of rel_ must each be a real
    // folder or not exist yet: never a symbolic link, never a file (which
    // libarchive would delete to make way).
    void check_way(const std::string& name, archive_entry* e, std::size_t count) const
    {
        Parts here = folder_;
        {
            std::string p = join(here);
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, p);
        }
        for (std::size_t i = 0; i < count; ++i) {
            here.push_back(rel_[i]);
            std::string p = join(here);
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno == ENOENT) return;
                throw OsError(errno, p);
            }
            if (S_ISLNK(st.st_mode)) refuse_link(name, e, p);
            if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, p);
        }
    }

    // Writes one member; false when it is not written (device, FIFO).
    bool extract(ReadArchive& in, DiskWriter& out, archive_entry* e, const std::string& name)
    {
        if (!name.empty() && name[0] == '/') refuse(MemberRefused::Rule::AbsolutePath, name, e, "");
        Parts target = apply(folder_, split(name));
        if (!within(target, folder_)) refuse(MemberRefused::Rule::OutsideDestination, name, e, join(target));
        rel_.assign(target.begin() + static_cast<std::ptrdiff_t>(folder_.size()), target.end());
        std::string path = join(target);
        if (path.size() >= PATH_MAX) throw OsError(ENAMETOOLONG, path);

        char type = type_flag(e);
        bool folder = type == '5';
        check_way(name, e, rel_.empty() ? 0 : rel_.size() - 1);
        if (type == '3' || type == '4' || type == '6' || archive_entry_filetype(e) == AE_IFSOCK) return false;

        // What is there already: a file is replaced, a folder kept; a link
        // where a folder goes would lead the next members through it.
        struct stat st;
        bool exists = ::lstat(path.c_str(), &st) == 0;
        if (exists && folder && S_ISLNK(st.st_mode)) refuse_link(name, e, path);
        if (exists && !folder && S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
        if (exists && folder && !S_ISDIR(st.st_mode)) throw OsError(EEXIST, path);

        if (type == '1' || type == '2') {
            std::string link = type == '1' ? archive_entry_hardlink(e) : archive_entry_symlink(e);
            if (!link.empty() && link[0] == '/') refuse(MemberRefused::Rule::AbsoluteLink, name, e, "");
            // A symbolic link is read from its own folder, a hard link from the top.
            Parts from = type == '1' || rel_.empty() ? folder_ : Parts(target.begin(), target.end() - 1);
            Parts lands = resolve(join(from) + "/" + link);
            if (!within(lands, folder_)) refuse(MemberRefused::Rule::LinkOutsideDestination, name, e, join(lands));
            if (type == '1') archive_entry_set_hardlink(e, join(lands).c_str());
        }

        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_perm(e, archive_entry_perm(e) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
        if (archive_write_header(out.w, e) < ARCHIVE_WARN) out.fail(path);
        copy_data(in, out, path);
        if (archive_write_finish_entry(out.w) < ARCHIVE_WARN) out.fail(path);
        return true;
    }

    static void copy_data(ReadArchive& in, DiskWriter& out, const std::string& path)
    {
        for (;;) {
            const void* buf = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(in.a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) return;
            if (r < ARCHIVE_WARN) in.fail_read();
            if (archive_write_data_block(out.w, buf, size, offset) < ARCHIVE_WARN) out.fail(path);
            check_interrupt();
        }
    }
};

}  // namespace

void create_data(const std::string& path, const std::string& fname)
{
    std::vector<Noted> noted;
    Parts root;
    {
        ReadArchive outer(path + "/" + fname, path + "/" + fname);
        root = resolve(absolute(path));
        Extraction(root).run(outer, &noted);
    }
    for (const auto& member : noted) {
        check_interrupt();
        std::string shown = path + "/" + member.name;
        ReadArchive inner(join(apply(root, member.parts)), shown);
        if (member.parts.size() < 2) throw Error(ErrorKind::Index, "list index out of range");
        // The kind folder itself lies inside the download folder: no links.
        Parts folder = root;
        for (std::size_t i = 0; i < 2; ++i) {
            folder.push_back(member.parts[i]);
            std::string p = join(folder);
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                throw MemberRefused(MemberRefused::Rule::LinkOnTheWay, member.name, '0', "", p);
        }
        Extraction(folder).run(inner, nullptr);
        std::string file = join(apply(root, member.parts));
        if (::unlink(file.c_str()) != 0) throw OsError(errno, shown);
    }
}

}  // namespace qv::webdata
