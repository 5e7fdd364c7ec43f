// Unpacking of a tick archive: a tar archive (plain, gzip, bzip2 or xz, told
// from the content) whose regular members are inner tar archives, each
// unpacked into the folder named by the first two parts of its name.
//
// Every member is written only inside the folder it is being extracted into:
// absolute names, names that lead out through "..", links whose target lies
// outside and symbolic links on the way below that folder are refused. The
// folders above it belong to the user and are followed. Owners and set-uid /
// set-gid bits are never restored; device nodes and FIFOs are never created.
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

// Unpacks the tick archive `path` + "/" + `fname` into `path`, then each of
// its regular members, in archive order, into `path`/<first part>/<second
// part> of its name, deleting the inner archive afterwards. The tick archive
// stays. Throws qv::OsError (open, write, delete), ArchiveReadError,
// MemberRefused, and qv::Error(Index) for a regular member whose name has
// fewer than two parts, when it is reached. Polls qv::check_interrupt().
void create_data(const std::string& path, const std::string& fname);

}  // namespace qv::webdata
