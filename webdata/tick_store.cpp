#include "tick_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace qv::webdata {

std::string download_folder()
{
    const char* appdata = std::getenv("APPDATA");
    if (!appdata) throw Error(ErrorKind::Key, "APPDATA");
    return std::string(appdata) + "/quorvan/tmp";
}

bool is_plain_name(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 makes the null byte part of the set. A name containing one would otherwise be
    // cut short when the path is passed on as a C string.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_regular_file(const std::string& path) noexcept
{
    // stat follows symbolic links, so a link to a regular file counts; any failure counts as no
    // file.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_folders(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw OsError(EEXIST, path);
    }
    auto slash = path.find_last_of('/');
    // The test for slash > 0 ends the recursion below the root. With only /a present, "/a/b/c"
    // first makes /a/b and then itself.
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (::stat(parent.c_str(), &st) != 0) make_folders(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        // errno is saved because the next stat may change it. Another process may have made the
        // folder since the first check, and that counts as success.
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw OsError(err, path);
    }
}

namespace {

// f(name, type) for each entry of the folder but "." and "..", in the order
// the file system lists them; type is the entry's d_type (DT_UNKNOWN where
// the file system does not tell). OsError naming the folder.
template <class F>
void each_entry(const std::string& folder, F&& f)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) throw OsError(errno, folder);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throw OsError(errno, folder);
            return;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") f(name, entry->d_type);
    }
}

}  // namespace

std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    each_entry(folder, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
    return names;
}

std::vector<std::string> sorted_names(const std::string& folder)
{
    std::vector<std::string> names = folder_names(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string parent_of(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// "20190102_x" gives "20190102", and a name without an underscore is returned whole. The view
// points into the argument and must not outlive it.
std::string_view name_date(std::string_view name) noexcept { return name.substr(0, name.find('_')); }

StoreReach store_reach(const std::vector<std::string>& sorted, std::string_view kind)
{
    if (sorted.empty()) return {"0", false};
    std::string_view first = name_date(sorted.front()).substr(0, 6);
    // The earliest file must lie in the kind's starting month. For "future", names from 20190102_x
    // to 20240305_x give "20240305" and no reset; the same names for "option" give "0" and a
    // reset.
    bool reaches = (first == "201901" && (kind == "future" || kind == "stock")) ||
                   (first == "201801" && kind == "option");
    if (reaches) return {std::string(name_date(sorted.back())), false};
    return {"0", true};
}

namespace {

// Removes what is in `path` and then the folder; `count` entries so far.
void remove_folder(const std::string& path, bool interruptible, std::size_t& count)
{
    // Ctrl-C is looked for often enough to end a folder of any size at once.
    constexpr std::size_t kBetweenChecks = 256;
    for (const std::string& name : folder_names(path)) {
        if (interruptible && ++count % kBetweenChecks == 0) check_interrupt();
        std::string entry = path + "/" + name;
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw OsError(errno, entry);
        }
        if (S_ISDIR(st.st_mode)) {
            remove_folder(entry, interruptible, count);
        } else if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
            throw OsError(errno, entry);
        }
    }
    if (::rmdir(path.c_str()) != 0) throw OsError(errno, path);
}

}  // namespace

void remove_tree(const std::string& path, bool interruptible)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw OsError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, path);
    std::size_t count = 0;
    remove_folder(path, interruptible, count);
}

std::string new_name(std::string_view name) { return ".qv-" + std::string(name) + ".new"; }

std::string old_name(std::string_view name) { return ".qv-" + std::string(name) + ".old"; }

void remove_entry(const std::string& path, bool interruptible)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw OsError(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
        std::size_t count = 0;
        remove_folder(path, interruptible, count);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw OsError(errno, path);
    }
}

void make_anew(const std::string& path, const std::string& shown, const std::function<int(const std::string&)>& make)
{
    if (make(path) == 0) return;
    if (errno == EEXIST) {
        remove_entry(path, false);
        if (make(path) == 0) return;
    }
    throw OsError(errno, shown);
}

void clear_leftovers(const std::string& path)
{
    const std::string parent = parent_of(path);
    const std::string aside = parent + "/" + old_name(name_of(path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw OsError(errno, path);
        // Killed between the two steps of the swap: the old folder goes back.
        if (::lstat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rename(aside.c_str(), path.c_str()) != 0 &&
            errno != ENOENT)
            throw OsError(errno, path);
    }
    remove_entry(aside);
    remove_entry(parent + "/" + new_name(name_of(path)));
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_entry(path + "/" + std::string(kWritingName));
}

namespace {

// CAP_FOWNER: entries of a sticky folder may go whoever owns them.
bool overrides_ownership()
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return ::geteuid() == 0;
    return (data[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1U;
}

// The root of a mount (also a bind mount of the same file system): it
// cannot be renamed or removed.
bool is_mount_root(const std::string& path, const struct stat& st, dev_t parent_device)
{
    if (st.st_dev != parent_device) return true;
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

struct RemovalCheck {
    uid_t me = ::geteuid();
    bool fowner = overrides_ownership();
    std::size_t count = 0;

    bool sticky_keeps(const struct stat& folder, const struct stat& entry) const
    {
        return (folder.st_mode & S_ISVTX) && !fowner && entry.st_uid != me && folder.st_uid != me;
    }

    void folder(const std::string& path, const struct stat& st, dev_t parent_device)
    {
        if (is_mount_root(path, st, parent_device)) throw OsError(EBUSY, path);
        bool first = true;
        each_entry(path, [&](std::string_view name, unsigned char type) {
            if (++count % 256 == 0) check_interrupt();
            std::string inner = path + "/" + std::string(name);
            // Removing entries changes the folder.
            if (first && ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
                throw OsError(errno, inner);
            first = false;
            if (!(st.st_mode & S_ISVTX) && type != DT_UNKNOWN && type != DT_DIR) return;
            struct stat est;
            if (::lstat(inner.c_str(), &est) != 0) {
                if (errno == ENOENT) return;
                throw OsError(errno, inner);
            }
            if (sticky_keeps(st, est)) throw OsError(EPERM, inner);
            if (S_ISDIR(est.st_mode)) folder(inner, est, st.st_dev);
        });
    }
};

}  // namespace

void check_removable(const std::string& path)
{
    const std::string parent = parent_of(path);
    struct stat pst, st;
    if (::stat(parent.c_str(), &pst) != 0) throw OsError(errno, parent);
    if (::lstat(path.c_str(), &st) != 0) throw OsError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, path);
    // The folder leaves the one that holds it.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) throw OsError(errno, path);
    RemovalCheck check;
    if (check.sticky_keeps(pst, st)) throw OsError(EPERM, path);
    check.folder(path, st, pst.st_dev);
}

namespace {

void write_all(int fd, std::string_view bytes, const std::string& path)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

ArchiveFile::~ArchiveFile()
{
    // Reached with an open descriptor only when close was not called, as during unwinding; an
    // error is ignored because a destructor should not throw.
    if (fd_ >= 0) ::close(fd_);
}

void ArchiveFile::open(const std::string& path)
{
    path_ = path;
    std::string temp = parent_of(path) + "/" + new_name(name_of(path));
    make_anew(temp, path, [&](const std::string& p) {
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd_ >= 0 ? 0 : -1;
    });
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        ::close(fd_);
        fd_ = -1;
        throw OsError(err, path);
    }
}

void ArchiveFile::write(std::string_view bytes)
{
    constexpr std::size_t kGathered = 256 * 1024;
    if (pending_.capacity() < kGathered) pending_.reserve(kGathered);
    if (pending_.size() + bytes.size() > kGathered) flush();
    if (bytes.size() >= kGathered) {
        write_all(fd_, bytes, path_);
        return;
    }
    pending_.append(bytes);
}

void ArchiveFile::flush()
{
    if (fd_ < 0 || pending_.empty()) return;
    // What fails to go is not tried twice.
    struct Clear {
        std::string& s;
        ~Clear() { s.clear(); }
    } clear{pending_};
    write_all(fd_, pending_, path_);
}

void ArchiveFile::close()
{
    if (fd_ < 0) return;
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OsError(errno, path_);
}

}  // namespace qv::webdata
