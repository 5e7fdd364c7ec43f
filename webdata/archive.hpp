// Unpacking of a tick archive: a tar archive (plain, gzip, bzip2 or xz, told
// from the content) whose regular members are inner tar archives, each
// unpacked into the folder named by the first two parts of its name.
//
// Every member is written only inside the folder it is being extracted into:
// absolute names, names that lead out through "..", links whose target lies
// outside and symbolic links on the way below that folder are refused. A
// symbolic link's target may climb only at its start ("../../a/b"): a ".."
// after a name would depend on what that name is when the link is followed,
// which a later member or a later download may change. The folders above it
// belong to the user and are followed. A file lands under a temporary name
// beside its place and replaces what is there by rename once it is whole, so
// a damaged member never spoils a kept file. Owners, set-uid / set-gid bits,
// group and other write and folder modes are never restored (the
// interpreter's tarfile "data" filter); device nodes and FIFOs are never
// created.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::webdata {

// The archive is not a tar archive in a supported compression, or is damaged.
struct ArchiveReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member that would be written outside its folder.
struct MemberRefused : std::exception {
    enum class Rule {
        AbsolutePath,            // the name is absolute
        OutsideDestination,      // the name leads outside (path: where it would land)
        AbsoluteLink,            // a link to an absolute path
        LinkOutsideDestination,  // a link whose target lies outside (path: the target)
        LinkOnTheWay,            // a symbolic link below the folder on the way (path: the link)
        TickArchive,             // the member would replace the tick archive (path: the archive)
    };
    Rule rule;
    std::string name;      // the member's name as stored
    char type;             // its tar type flag: '0' file, '1' hard link, '2' symbolic link, '5' folder
    std::string linkname;  // a link's target as stored
    std::string path;
    MemberRefused(Rule r, std::string member, char t, std::string link, std::string p)
        : rule(r), name(std::move(member)), type(t), linkname(std::move(link)), path(std::move(p))
    {
    }
    const char* what() const noexcept override { return "member refused"; }
};

// A kind folder unpacked afresh: what the archive brings for it goes into a
// new folder beside it, which takes its place only once the whole archive
// has unpacked, so a failure leaves the old folder as it was.
struct FreshFolder {
    std::string kind;        // the kind folder, relative to the download folder ("Minutes/Stock")
    std::string kind_path;   // set by create_data: the kind folder's full path
    std::string fresh_path;  // set by create_data: the new folder, while it exists
};

// Unpacks the tick archive `path` + "/" + `fname` into `path`, then each of
// its regular members, in archive order, into `path`/<first part>/<second
// part> of its name, deleting the inner archive afterwards. The tick archive
// stays. Throws qv::OsError (open, write, delete), ArchiveReadError,
// MemberRefused, and qv::Error(Index) for a regular member whose name has
// fewer than two parts, when it is reached. Polls qv::check_interrupt().
// With `fresh`, the members for its kind folder go into the new folder, which
// is removed again when the unpacking fails.
void create_data(const std::string& path, const std::string& fname, FreshFolder* fresh = nullptr);

// After a whole unpacking: the new folder and the old kind folder swap
// places in one step (where the file system cannot, in two, which the next
// download's clear_leftovers completes if a kill comes between them); the
// kind folder goes in one step when the archive brought nothing for it. The
// old folder is then removed (Ctrl-C may end that removal, leaving the rest
// of it under its leftover name). On a failure before the swap the old
// folder stays and the new one is removed.
void swap_in(FreshFolder& fresh);

// The same after someone else has removed the old kind folder (or has left
// it, or some of it: the new entries then go in over what is there).
void put_in_place(FreshFolder& fresh);

// The new folder removed, if it exists.
void discard(FreshFolder& fresh) noexcept;

}  // namespace qv::webdata
