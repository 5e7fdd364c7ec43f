// Minute-data reader: the minute files of one product by date range, kind and
// session. Text is UTF-8 and every position counts characters, as the
// interpreter's str does, so a result is the one a script would compute.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace qv::candle {

enum class Kind { Stock, Warrant, Future, Option };
// The session selector "0", "1", "2"; Other for any other value.
enum class Session { Both, Day, Night, Other };

// ---- folders and files

struct Folder {
    const char* text;    // appended to APPDATA
    const char* suffix;  // of its minute files
};
inline constexpr Folder kStock{"/quorvan/tmp/Minutes/Stock/", "_F06.txt"};
inline constexpr Folder kWarrant{"/quorvan/tmp/Minutes/Warrant/", "_F17.txt"};
inline constexpr Folder kFuture{"/quorvan/tmp/Minutes/Future/", "_I020.txt"};
inline constexpr Folder kFutureNight{"/quorvan/tmp/Minutes/Future_N/", "_I020_N.txt"};
inline constexpr Folder kOption{"/quorvan/tmp/Minutes/Option/", "_I020.txt"};
inline constexpr Folder kOptionNight{"/quorvan/tmp/Minutes/Option_N/", "_I020_N.txt"};

// A folder name that is not UTF-8 (the interpreter would see surrogates in
// it): the caller reads through Python objects instead. Thrown before any
// minute file is opened.
struct NotUtf8Name : std::exception {
    const char* what() const noexcept override { return "folder entry name is not UTF-8"; }
};

// A minute file that does not decode; `path` names it so the binding can let
// the interpreter's own text reader report it.
struct UndecodableFile : DecodeError {
    std::string path;
    UndecodableFile(DecodeError e, std::string p) : DecodeError(std::move(e)), path(std::move(p)) {}
};

struct NotRegular {};
struct Cancelled {};

// The names of a folder's entries (os.listdir); OsError naming the folder.
std::vector<std::string> list_folder(const std::string& path);

// One minute file read whole in text mode: strict UTF-8, universal newlines
// ("\r\n" and a lone "\r" become "\n"), split after every "\n". Each line
// keeps its "\n"; the views point into the file's buffer, which is reused by
// the next read.
class MinuteFile {
public:
    // OsError(errno, path) when it cannot be opened or read, DecodeError
    // when it is not UTF-8. With `only_product` (three ASCII characters) an
    // ASCII file may index only the lines whose [15:18] is that product, and
    // complete() is then false until index_all().
    // With `stop` (a helper thread, which sees no signals): NotRegular for a
    // path that is not a regular file, which is then left unopened, and
    // Cancelled once `stop` is set.
    void read(const std::string& path, std::string_view only_product = {},
              const std::atomic<bool>* stop = nullptr);
    // The two halves of read(): the file's bytes (the file is then closed),
    // and its lines.
    void load(const std::string& path, const std::atomic<bool>* stop = nullptr);
    void index(std::string_view only_product = {});
    std::span<const std::string_view> lines() const { return lines_; }
    bool ascii() const { return ascii_; }
    bool complete() const { return complete_; }
    void index_all();

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<char[]> data_;  // not zero-filled: a read overwrites it
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::vector<std::string_view> lines_;
    bool ascii_ = true;
    bool complete_ = true;
};

// ---- date lists: names -> the dates to read, ascending, each date once

std::vector<std::string> one_folder_dates(std::vector<std::string> names, std::string_view first,
                                          std::string_view last);
std::vector<std::string> two_folder_dates(std::vector<std::string> day_names,
                                          const std::vector<std::string>& night_names, std::string_view first,
                                          std::string_view last);

// ---- contract and option symbols

// getFutureName: the front-month contract among lines[15:20] of the lines
// whose [15:18] is `product`; "ZZZZZ" when none. IndexError for a candidate
// shorter than five characters.
std::string front_month(std::string_view product, std::span<const std::string_view> lines, bool ascii);

// getOptionName: call and put symbol. `put` may hold a surrogate code point,
// written as UTF-8 would write it (it then matches no line).
// UnboundLocalError for a product of another length than 3, 8 or 10,
// IndexError for a short candidate, ValueError past the last code point.
struct OptionPair {
    std::string call;
    std::string put;
};
OptionPair option_symbols(std::string_view product, std::span<const std::string_view> lines, bool ascii);

// The option result: the positions in `lines` of the lines to return, grouped
// by [14:23], calls ([23] in A..L) before puts ([23] in M..X), by symbol
// [14:26], each side cut to its last `num` lines (all when num is 0).
std::vector<std::size_t> regroup_options(std::span<const std::string_view> lines, std::size_t num);

// ---- gathering

struct Request {
    Kind kind;
    Session session;       // not read for Stock and Warrant
    std::string appdata;   // the value of APPDATA as file-system bytes
    std::string first;     // d1
    std::string last;      // d2
    std::string product;
};

// Receives the kept lines of each file in gathering order, stripped of their
// line feeds; the views are valid during the call only.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void add(std::span<const std::string_view> lines, bool ascii) = 0;
};

// Reads the request's minute files one at a time and hands each file's kept
// lines to `sink`. With both sessions a failing file is dropped whole (the
// sink may then have received part of an option file, as the interpreter
// would have appended it); qv::check_interrupt() runs before each file,
// outside those guards, so Ctrl-C always ends the read.
void gather(const Request& request, LineSink& sink);

}  // namespace qv::candle
