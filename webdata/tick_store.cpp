#include "tick_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>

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
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_regular_file(const std::string& path) noexcept
{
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
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (::stat(parent.c_str(), &st) != 0) make_folders(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw OsError(err, path);
    }
}

std::vector<std::string> folder_names(const std::string& folder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) throw OsError(errno, folder);
    std::vector<std::string> names;
    for (;;) {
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
    return names;
}

std::vector<std::string> sorted_names(const std::string& folder)
{
    std::vector<std::string> names = folder_names(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string make_unique(const std::string& folder, const std::function<bool(const std::string&)>& make)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        std::string path = folder + "/.qv-";
        std::uint64_t bits = random();
        for (int i = 0; i < 12; ++i, bits /= 36) path += kLetters[bits % 36];
        if (make(path)) return path;
    }
}

std::string_view name_date(std::string_view name) noexcept { return name.substr(0, name.find('_')); }

StoreReach store_reach(const std::vector<std::string>& sorted, std::string_view kind)
{
    if (sorted.empty()) return {"0", false};
    std::string_view first = name_date(sorted.front()).substr(0, 6);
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
    if (fd_ >= 0) ::close(fd_);
}

void ArchiveFile::open(const std::string& path)
{
    path_ = path;
    auto slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temp = make_unique(folder, [&](const std::string& p) {
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return true;
        if (errno == EEXIST) return false;
        throw OsError(errno, path);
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
