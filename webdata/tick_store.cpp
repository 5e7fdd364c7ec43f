/*
 * Does the file-system work of the tick store, without any Python. It finds and makes folders,
 * lists and removes them, and writes the downloaded archive through ArchiveFile, which is opened,
 * written and then closed. store_reach judges the stored range by names alone and needs them in
 * the order that sorted_names gives. Failed system calls are thrown as OsError with the path,
 * except in the yes-or-no check is_regular_file.
 */
#include "tick_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/errors.hpp"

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

std::vector<std::string> sorted_names(const std::string& folder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) throw OsError(errno, folder);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null at the end and on failure, and only an errno cleared beforehand
        // tells which it was.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throw OsError(errno, folder);
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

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

void remove_tree(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is refused with ENOTDIR and its
    // target is left alone.
    if (::lstat(path.c_str(), &st) != 0) throw OsError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw OsError(ec.value(), path);
}

ArchiveFile::~ArchiveFile()
{
    // Reached with an open descriptor only when close was not called, as during unwinding; an
    // error is ignored because a destructor should not throw.
    if (fd_ >= 0) ::close(fd_);
}

void ArchiveFile::open(const std::string& path)
{
    path_ = path;
    // An existing archive is emptied as soon as it is opened, before the first write.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OsError(errno, path);
}

void ArchiveFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // write may take fewer bytes than asked, so the loop goes on with the rest; a call
        // interrupted by a signal is repeated.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ArchiveFile::close()
{
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before the call, so that neither the destructor nor a second close can close a
    // number that may by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OsError(errno, path_);
}

}  // namespace qv::webdata
