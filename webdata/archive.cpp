#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "tick_store.hpp"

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
Parts walk(Parts base, const Parts& name)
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

// The member's time, which a file or folder gets as both its times.
timespec mtime(archive_entry* e)
{
    timespec t{};
    t.tv_sec = archive_entry_mtime(e);
    t.tv_nsec = archive_entry_mtime_nsec(e);
    return t;
}

// A file's mode as the interpreter's tarfile "data" filter sets it: no
// set-uid, set-gid, group or other write; executable only when the owner may
// run it; always readable and writable by the owner.
mode_t file_mode(mode_t stored)
{
    mode_t mode = stored & 0755;
    if (!(mode & S_IXUSR)) mode &= ~static_cast<mode_t>(0111);
    return mode | 0600;
}

// `name` in `folder` made anew by make(path) (see make_anew); its path.
std::string make_temp(const std::string& folder, std::string_view name, const std::string& shown,
                      const std::function<int(const std::string&)>& make)
{
    std::string path = folder + "/" + std::string(name);
    make_anew(path, shown, make);
    return path;
}

// The temporary name of a member until it replaces its place.
struct Temp {
    std::string path;
    int fd = -1;
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    Temp() = default;
    ~Temp()
    {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    // Renames it over `target`; it is gone afterwards either way.
    void commit(const std::string& target)
    {
        if (::rename(path.c_str(), target.c_str()) != 0) throw OsError(errno, target);
        path.clear();
    }
};

// ---- extraction

// A regular member of the tick archive: its name as stored, and the parts of
// where it was written, relative to the download folder.
struct Noted {
    std::string name;
    Parts parts;
};

// A symbolic link made by the step, looked at again when the step ends.
struct MadeLink {
    std::string name;  // the member's name
    std::string path;
    std::string target;
};

class Extraction {
public:
    // `folder`: absolute parts of the folder, its symbolic links resolved.
    // `archive`: absolute parts of the tick archive, which no member replaces.
    // `fresh`: the kind folder unpacked afresh (the tick archive's step only).
    explicit Extraction(Parts folder, Parts archive = {}, FreshFolder* fresh = nullptr)
        : folder_(std::move(folder)), archive_(std::move(archive)), fresh_(fresh)
    {
        if (fresh_) kind_rel_ = split(fresh_->kind);
    }

    void run(ReadArchive& in, std::vector<Noted>* noted)
    {
        try {
            while (archive_entry* e = in.next()) {
                check_interrupt();
                const char* raw = archive_entry_pathname(e);
                if (!raw) raw = archive_entry_pathname_utf8(e);
                if (!raw) throw ArchiveReadError("a member name that cannot be read");
                std::string name = raw;
                if (!extract(in, e, name)) continue;
                if (noted && type_flag(e) == '0') noted->push_back({name, rel_});
            }
            in.close();
        } catch (...) {
            drop_links_outside();
            throw;
        }
        Dropped dropped = drop_links_outside();
        if (dropped.link)
            throw MemberRefused(MemberRefused::Rule::LinkOutsideDestination, dropped.link->name, '2',
                                dropped.link->target, dropped.lands);
        set_folder_times();
    }

private:
    Parts folder_;
    Parts archive_;
    FreshFolder* fresh_;
    Parts kind_rel_;   // the kind folder unpacked afresh, relative to folder_
    Parts fresh_rel_;  // the new folder, once made
    Parts rel_;        // where the current member goes, relative to folder_
    std::vector<MadeLink> links_;
    std::vector<std::pair<std::string, timespec>> folders_;  // folder members and their times

    [[noreturn]] void refuse(MemberRefused::Rule rule, const std::string& name, archive_entry* e,
                             const std::string& path) const
    {
        const char* link = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : archive_entry_symlink(e);
        throw MemberRefused(rule, name, type_flag(e), link ? link : "", path);
    }

    // A symbolic link at `link` on the member's way.
    [[noreturn]] void refuse_link(const std::string& name, archive_entry* e, const std::string& link) const
    {
        Parts lands = resolve(join(walk(folder_, rel_)));
        if (!within(lands, folder_)) refuse(MemberRefused::Rule::OutsideDestination, name, e, join(lands));
        refuse(MemberRefused::Rule::LinkOnTheWay, name, e, link);
    }

    // The folder and the first `count` parts of `rel` must each be a real
    // folder or not exist yet: never a symbolic link, never a file (which
    // would have to go to make way). Returns how many of them exist.
    std::size_t check_way(const std::string& name, archive_entry* e, const Parts& rel, std::size_t count) const
    {
        Parts here = folder_;
        {
            std::string p = join(here);
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, p);
        }
        for (std::size_t i = 0; i < count; ++i) {
            here.push_back(rel[i]);
            std::string p = join(here);
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno == ENOENT) return i;
                throw OsError(errno, p);
            }
            if (S_ISLNK(st.st_mode)) refuse_link(name, e, p);
            if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, p);
        }
        return count;
    }

    // A path below the kind folder that is unpacked afresh goes below the new
    // folder instead, made beside it at the first such member.
    void redirect(Parts& rel, const std::string& name, archive_entry* e)
    {
        if (!fresh_ || kind_rel_.empty() || !within(rel, kind_rel_)) return;
        if (fresh_rel_.empty()) {
            Parts parent(kind_rel_.begin(), kind_rel_.end() - 1);
            if (check_way(name, e, parent, parent.size()) != parent.size())
                throw OsError(ENOENT, join(walk(folder_, parent)));
            fresh_->fresh_path = make_temp(join(walk(folder_, parent)), new_name(kind_rel_.back()), fresh_->kind_path,
                                           [](const std::string& p) { return ::mkdir(p.c_str(), 0777); });
            fresh_rel_ = parent;
            fresh_rel_.push_back(fresh_->fresh_path.substr(fresh_->fresh_path.rfind('/') + 1));
        }
        Parts moved = fresh_rel_;
        moved.insert(moved.end(), rel.begin() + static_cast<std::ptrdiff_t>(kind_rel_.size()), rel.end());
        rel = std::move(moved);
    }

    Parts here(const Parts& rel) const
    {
        Parts out = folder_;
        out.insert(out.end(), rel.begin(), rel.end());
        return out;
    }

    // The target of a link member, checked; for a hard link, the path of
    // the file it links to.
    std::string link_source(const std::string& name, archive_entry* e, char type, const Parts& target)
    {
        std::string link = type == '1' ? archive_entry_hardlink(e) : archive_entry_symlink(e);
        if (!link.empty() && link[0] == '/') refuse(MemberRefused::Rule::AbsoluteLink, name, e, "");
        using Rule = MemberRefused::Rule;
        if (type == '2') {
            // Read from its own folder: it may climb first, then only descend.
            Parts from(target.begin(), target.end() - 1);
            Parts parts = split(link);
            std::size_t ups = 0;
            while (ups < parts.size() && parts[ups] == "..") ++ups;
            for (std::size_t i = ups; i < parts.size(); ++i)
                if (parts[i] == "..") refuse(Rule::LinkOutsideDestination, name, e, join(from) + "/" + link);
            Parts lexical = walk(from, parts);
            if (!within(lexical, folder_)) refuse(Rule::LinkOutsideDestination, name, e, join(lexical));
            Parts lands = resolve(join(from) + "/" + link);
            if (!within(lands, folder_)) refuse(Rule::LinkOutsideDestination, name, e, join(lands));
            return link;
        }
        // A hard link names a member, from the top.
        Parts lexical = walk(folder_, split(link));
        if (!within(lexical, folder_)) refuse(Rule::LinkOutsideDestination, name, e, join(lexical));
        Parts rel(lexical.begin() + static_cast<std::ptrdiff_t>(folder_.size()), lexical.end());
        redirect(rel, name, e);
        Parts lands = resolve(join(here(rel)));
        if (!within(lands, folder_)) refuse(Rule::LinkOutsideDestination, name, e, join(lands));
        return join(lands);
    }

    // Writes one member; false when it is not written (device, FIFO).
    bool extract(ReadArchive& in, archive_entry* e, const std::string& name)
    {
        using Rule = MemberRefused::Rule;
        if (!name.empty() && name[0] == '/') refuse(Rule::AbsolutePath, name, e, "");
        Parts target = walk(folder_, split(name));
        if (!within(target, folder_)) refuse(Rule::OutsideDestination, name, e, join(target));
        rel_.assign(target.begin() + static_cast<std::ptrdiff_t>(folder_.size()), target.end());
        redirect(rel_, name, e);
        target = here(rel_);
        std::string path = join(target);
        if (path.size() >= PATH_MAX) throw OsError(ENAMETOOLONG, path);

        char type = type_flag(e);
        bool folder = type == '5';
        std::size_t way = rel_.empty() ? 0 : rel_.size() - 1;
        std::size_t existing = check_way(name, e, rel_, way);
        if (type == '3' || type == '4' || type == '6' || archive_entry_filetype(e) == AE_IFSOCK) return false;
        std::string source;
        if (type == '1' || type == '2') source = link_source(name, e, type, target);
        if (!archive_.empty() && target == archive_) refuse(Rule::TickArchive, name, e, path);

        // What is there already: a file is replaced, a folder kept; a link
        // where a folder goes would lead the next members through it.
        struct stat st;
        bool exists = existing == way && ::lstat(path.c_str(), &st) == 0;
        if (exists && folder && S_ISLNK(st.st_mode)) refuse_link(name, e, path);
        if (exists && !folder && S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
        if (exists && folder && !S_ISDIR(st.st_mode)) throw OsError(EEXIST, path);

        // The folders on the way that do not exist yet.
        for (std::size_t i = existing; i < way; ++i) {
            std::string p = join(here(Parts(rel_.begin(), rel_.begin() + static_cast<std::ptrdiff_t>(i) + 1)));
            if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, p);
        }
        if (folder) {
            if (!exists && ::mkdir(path.c_str(), 0777) != 0) throw OsError(errno, path);
            if (!rel_.empty() && archive_entry_mtime_is_set(e))
                folders_.emplace_back(path, mtime(e));
            return true;
        }
        std::string parent = join(Parts(target.begin(), target.end() - 1));
        Temp temp;
        if (type == '2') {
            temp.path = make_temp(parent, kWritingName, path,
                                  [&](const std::string& p) { return ::symlink(source.c_str(), p.c_str()); });
            temp.commit(path);
            links_.push_back({name, path, source});
        } else if (type == '1') {
            temp.path = make_temp(parent, kWritingName, path,
                                  [&](const std::string& p) { return ::link(source.c_str(), p.c_str()); });
            std::string made = temp.path;
            temp.commit(path);
            // A rename between two names of the same file leaves both.
            ::unlink(made.c_str());
        } else {
            write_file(in, e, temp, parent, path);
        }
        return true;
    }

    static void write_file(ReadArchive& in, archive_entry* e, Temp& temp, const std::string& parent,
                           const std::string& path)
    {
        temp.path = make_temp(parent, kWritingName, path, [&](const std::string& p) {
            temp.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return temp.fd >= 0 ? 0 : -1;
        });
        la_int64_t end = 0;
        for (;;) {
            const void* buf = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(in.a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) in.fail_read();
            const char* data = static_cast<const char*>(buf);
            while (size > 0) {
                ssize_t n = ::pwrite(temp.fd, data, size, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw OsError(errno, path);
                }
                data += n;
                offset += n;
                size -= static_cast<std::size_t>(n);
            }
            end = std::max(end, offset);
            check_interrupt();
        }
        // A sparse file's last hole.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
            ::ftruncate(temp.fd, archive_entry_size(e)) != 0)
            throw OsError(errno, path);
        if (::fchmod(temp.fd, file_mode(archive_entry_perm(e))) != 0) throw OsError(errno, path);
        if (archive_entry_mtime_is_set(e)) {
            timespec times[2] = {mtime(e), mtime(e)};
            if (::futimens(temp.fd, times) != 0) throw OsError(errno, path);
        }
        int fd = temp.fd;
        temp.fd = -1;
        if (::close(fd) != 0 && errno != EINTR) throw OsError(errno, path);
        temp.commit(path);
    }

    // Removes every link of the step that, with all links as they now stand,
    // leads outside the folder; the first of them, with where it led.
    struct Dropped {
        const MadeLink* link = nullptr;
        std::string lands;
    };
    Dropped drop_links_outside() noexcept
    {
        Dropped first;
        for (const MadeLink& link : links_) {
            char target[PATH_MAX];
            ssize_t n = ::readlink(link.path.c_str(), target, sizeof target);
            // Replaced by a later member: that one was checked on its own.
            if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)) != link.target) continue;
            try {
                Parts lands = resolve(link.path);
                if (within(lands, folder_)) continue;
                if (!first.link) first = {&link, join(lands)};
            } catch (...) {
            }
            ::unlink(link.path.c_str());
        }
        return first;
    }

    // Folders get their times once their members are in.
    void set_folder_times() const
    {
        for (const auto& [path, time] : folders_) {
            timespec times[2] = {time, time};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }

public:
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;
};

void unpack(const std::string& path, const std::string& fname, FreshFolder* fresh)
{
    std::vector<Noted> noted;
    Parts root;
    {
        ReadArchive outer(path + "/" + fname, path + "/" + fname);
        root = resolve(absolute(path));
        if (fresh) fresh->kind_path = join(walk(root, split(fresh->kind)));
        Extraction(root, walk(root, split(fname)), fresh).run(outer, &noted);
    }
    for (const auto& member : noted) {
        check_interrupt();
        std::string shown = path + "/" + member.name;
        ReadArchive inner(join(walk(root, member.parts)), shown);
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
        std::string file = join(walk(root, member.parts));
        if (::unlink(file.c_str()) != 0) throw OsError(errno, shown);
    }
}

// Moves every entry of `from` into `to`, over what has the same name;
// folders on both sides are merged.
void merge(const std::string& from, const std::string& to)
{
    for (const std::string& name : folder_names(from)) {
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat a, b;
        if (::lstat(src.c_str(), &a) == 0 && S_ISDIR(a.st_mode) && ::lstat(dst.c_str(), &b) == 0 &&
            S_ISDIR(b.st_mode)) {
            merge(src, dst);
            if (::rmdir(src.c_str()) != 0) throw OsError(errno, src);
        } else if (::rename(src.c_str(), dst.c_str()) != 0) {
            throw OsError(errno, dst);
        }
    }
}

}  // namespace

void create_data(const std::string& path, const std::string& fname, FreshFolder* fresh)
{
    try {
        unpack(path, fname, fresh);
    } catch (...) {
        if (fresh) discard(*fresh);
        throw;
    }
}

void swap_in(FreshFolder& fresh)
{
    const std::string& kind = fresh.kind_path;
    const std::string parent = parent_of(kind);
    // The new folder's name, free again once it has moved in.
    const std::string staging = parent + "/" + new_name(name_of(kind));
    std::string going;  // what holds the old folder once the new one is in
    try {
        struct stat st;
        if (::lstat(kind.c_str(), &st) != 0) throw OsError(errno, kind);
        if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, kind);
        if (fresh.fresh_path.empty()) {
            // Nothing came for it: the folder goes, in one step.
            going = staging;
            remove_entry(going, false);
            if (::rename(kind.c_str(), going.c_str()) != 0) throw OsError(errno, kind);
        } else if (::renameat2(AT_FDCWD, fresh.fresh_path.c_str(), AT_FDCWD, kind.c_str(), RENAME_EXCHANGE) == 0) {
            // One step: at every instant the kind folder is the old one or the new one.
            going = fresh.fresh_path;
        } else if (errno != EINVAL && errno != ENOSYS) {
            throw OsError(errno, kind);
        } else {
            // A file system that cannot swap: two steps, and the next download
            // puts the old folder back if a kill comes between them.
            going = parent + "/" + old_name(name_of(kind));
            remove_entry(going, false);
            if (::rename(kind.c_str(), going.c_str()) != 0) throw OsError(errno, kind);
            if (::rename(fresh.fresh_path.c_str(), kind.c_str()) != 0) {
                int err = errno;
                ::rename(going.c_str(), kind.c_str());
                throw OsError(err, kind);
            }
            // No longer to be put back, even if its removal is cut short.
            if (::rename(going.c_str(), staging.c_str()) == 0) going = staging;
        }
    } catch (...) {
        discard(fresh);
        throw;
    }
    fresh.fresh_path.clear();
    remove_tree(going);
}

void put_in_place(FreshFolder& fresh)
{
    if (fresh.fresh_path.empty()) return;
    const std::string& kind = fresh.kind_path;
    try {
        if (::rename(fresh.fresh_path.c_str(), kind.c_str()) != 0) {
            int err = errno;
            struct stat st;
            bool folder = ::lstat(kind.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (!folder || (err != ENOTEMPTY && err != EEXIST)) throw OsError(err, kind);
            merge(fresh.fresh_path, kind);
            if (::rmdir(fresh.fresh_path.c_str()) != 0) throw OsError(errno, fresh.fresh_path);
        }
    } catch (...) {
        discard(fresh);
        throw;
    }
    fresh.fresh_path.clear();
}

void discard(FreshFolder& fresh) noexcept
{
    if (fresh.fresh_path.empty()) return;
    try {
        remove_tree(fresh.fresh_path, false);
    } catch (...) {
    }
    fresh.fresh_path.clear();
}

}  // namespace qv::webdata
