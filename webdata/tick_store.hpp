// The local side of a tick-archive download: the download folder, how far
// the minute files of a kind reach, the archive file written piece by piece,
// and the removal of a kind folder. Paths are the file system's bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::webdata {

// The value of APPDATA followed by "/quorvan/tmp"; Error(Key, "APPDATA")
// when it is not set.
std::string download_folder();

// One plain file name: not empty, no separator or NUL, not "." or "..".
bool is_plain_name(std::string_view name) noexcept;

// A regular file, links followed (os.path.isfile).
bool is_regular_file(const std::string& path) noexcept;

// The folder and its missing parents (os.makedirs(path, exist_ok=True));
// OsError naming the path otherwise.
void make_folders(const std::string& path);

// The names of a folder's entries, without "." and ".." (in the order the
// file system lists them); OsError naming the folder.
std::vector<std::string> folder_names(const std::string& folder);

// The same in ascending byte order.
std::vector<std::string> sorted_names(const std::string& folder);

// The names of the package's own entries while it works: a file being
// written in its folder, and what is made in the place of `name` (the tick
// archive in the download folder, a kind folder unpacked afresh beside it,
// and after the swap the old kind folder on its way out). Whatever has one of
// these names is a leftover of a call cut short.
inline constexpr std::string_view kWritingName = ".qv-new";
std::string new_name(std::string_view name);
// A kind folder moved aside by the swap in two steps, put back when the kind
// folder is missing.
std::string old_name(std::string_view name);

// `path` made anew by make(path), which returns -1 with errno on failure, as
// the system calls do: when the name is taken, what has it (a leftover) is
// removed, never followed, and make is tried once more. Errors name `shown`.
void make_anew(const std::string& path, const std::string& shown, const std::function<int(const std::string&)>& make);

// Whatever is at `path`, if anything, never followed: a folder with all in
// it, else the entry itself.
void remove_entry(const std::string& path, bool interruptible = true);

// What a download cut short (a kill, a crash) left of the kind folder
// `path`: a moved-aside kind folder goes back when the kind folder is
// missing; then the rest beside it and a file being written in it are removed.
void clear_leftovers(const std::string& path);

// Throws the error the removal of the folder `path` would meet (a folder in
// it that may not be changed, an entry another user owns in a sticky folder,
// a mount point, a folder holding it that may not be changed), before
// anything is removed.
void check_removable(const std::string& path);

// The folder that holds `path` ("." for a bare name), and the last part.
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// The date of a name in a kind folder: its part before the first "_".
std::string_view name_date(std::string_view name) noexcept;

// What the local store lacks: `last_date` "0" (everything) or the date of
// the newest name; `reset` when the folder's files fail the first-name test
// and the folder goes before the new archive is unpacked.
struct StoreReach {
    std::string last_date;
    bool reset = false;
};
StoreReach store_reach(const std::vector<std::string>& sorted, std::string_view kind);

// The folder and everything below it; links inside are removed, never
// followed. OsError naming the entry that failed. While `interruptible`,
// polls qv::check_interrupt() between entries.
void remove_tree(const std::string& path, bool interruptible = true);

// The tick archive, made new at open and written in order: a new file takes
// the name, so whatever was there (a link too) is replaced, never followed.
// Pieces are gathered into larger writes; flush() puts on disk what came
// (also after a failed transfer), close() flushes and closes.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    void open(const std::string& path);
    void write(std::string_view bytes);
    void flush();
    void close();

private:
    int fd_ = -1;
    std::string path_;
    std::string pending_;
};

}  // namespace qv::webdata
