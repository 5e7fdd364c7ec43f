/*
 * Answers a small set of Windows command lines in-process, with /proc as the source.
 * run_command_line() cuts the line at unquoted bars, splits each stage into words and passes each
 * stage's output on as the next one's input. tasklist() takes no input and builds its table from
 * list_processes(), while findstr() filters what it is given. Error texts go to stderr and so stay
 * out of the pipe; the last stage alone decides the returned status and output.
 */
#include "process_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qv {

namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    // tolower() is undefined for negative values, which bytes above 0x7F would be where char is
    // signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The shell's word splitting: blanks separate, double quotes group.
std::vector<std::string> split_words(std::string_view stage)
{
    std::vector<std::string> words;
    std::string cur;
    // `any` records that a word has begun even if it holds no characters yet, so a "" b gives
    // three words, the middle one empty.
    bool quoted = false, any = false;
    for (char c : stage) {
        if (c == '"') {
            // The quote itself is dropped, so /FI "IMAGENAME eq X.exe" becomes two words: /FI and
            // IMAGENAME eq X.exe.
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) words.push_back(cur);
    return words;
}

std::vector<std::string_view> split_pipeline(std::string_view line)
{
    std::vector<std::string_view> stages;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == '|' && !quoted) {
            stages.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last bar is a stage even when empty, so the result has at least one
    // element. The stages are views and live no longer than the caller's line.
    stages.push_back(line.substr(start));
    return stages;
}

std::string left(std::string_view s, std::size_t width)
{
    // Cuts as well as pads, so the column keeps its width; right() never cuts, and an oversized
    // number widens its row instead.
    std::string out(s.substr(0, width));
    out.resize(width, ' ');
    return out;
}

std::string right(std::string_view s, std::size_t width)
{
    if (s.size() >= width) return std::string(s);
    return std::string(width - s.size(), ' ') + std::string(s);
}

std::string thousands(long v)
{
    std::string digits = std::to_string(v), out;
    int n = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // Digits are taken from the right and a comma goes in before the 4th, 7th and so on:
        // 1234567 becomes 567, then ,567, and ends as 1,234,567.
        if (n && n % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++n;
    }
    return out;
}

void complain(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

struct Filter {
    bool equal;
    std::string name;  // lower case
};

ShellResult tasklist(const std::vector<std::string>& words)
{
    std::vector<Filter> filters;
    bool services = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string opt = lower(words[i]);
        if (opt == "/svc") {
            // A /FI that ends the line has no value to take and falls through to the
            // invalid-option error.
            services = true;
        } else if (opt == "/fi" && i + 1 < words.size()) {
            // The quotes made the whole filter one word, so it is split again here, into exactly
            // field, operator and name.
            auto parts = split_words(words[++i]);
            if (parts.size() != 3 || lower(parts[0]) != "imagename" ||
                (lower(parts[1]) != "eq" && lower(parts[1]) != "ne")) {
                complain("ERROR: The search filter cannot be recognized.\r\n");
                return {1, {}};
            }
            filters.push_back({lower(parts[1]) == "eq", lower(parts[2])});
        } else {
            complain("ERROR: Invalid argument/option - '" + words[i] + "'.\r\nType \"TASKLIST /?\" for usage.\r\n");
            return {1, {}};
        }
    }

    std::vector<ProcessInfo> shown;
    for (auto& p : list_processes()) {
        std::string name = lower(p.name);
        // Filters combine with "and", and no filters keep every process. For "ne", f.equal is
        // false, so the comparison keeps the names that differ.
        bool keep = std::all_of(filters.begin(), filters.end(),
                                [&](const Filter& f) { return (name == f.name) == f.equal; });
        if (keep) shown.push_back(p);
    }
    // The status is 0 here too, so only the text tells a caller that nothing matched. Without
    // filters an empty list still prints the table header.
    if (shown.empty() && !filters.empty())
        return {0, "INFO: No tasks are running which match the specified criteria.\r\n"};

    std::string out = "\r\n";
    if (services) {
        out += left("Image Name", 25) + " " + right("PID", 8) + " " + left("Services", 44) + "\r\n";
        out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(44, '=') + "\r\n";
        for (auto& p : shown)
            out += left(p.name, 25) + " " + right(std::to_string(p.pid), 8) + " " + left("N/A", 44) + "\r\n";
    } else {
        out += left("Image Name", 25) + " " + right("PID", 8) + " " + left("Session Name", 16) + " " +
               right("Session#", 11) + " " + right("Mem Usage", 12) + "\r\n";
        out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') + " " +
               std::string(11, '=') + " " + std::string(12, '=') + "\r\n";
        for (auto& p : shown)
            out += left(p.name, 25) + " " + right(std::to_string(p.pid), 8) + " " + left("Console", 16) + " " +
                   right("1", 11) + " " + right(thousands(p.rss_kb) + " K", 12) + "\r\n";
    }
    return {0, out};
}

// findstr with plain words: a line is kept when it holds any of them.
ShellResult findstr(const std::vector<std::string>& words, const std::string& input)
{
    if (words.size() < 2) {
        complain("FINDSTR: Bad command line\r\n");
        return {2, {}};
    }
    // Status 1 stands until a first line matches, which is also the result for empty input.
    ShellResult r{1, {}};
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        // The line keeps its newline, so matches are copied with their line ends intact; a last
        // line without one runs to the end of the input.
        std::size_t next = end == std::string::npos ? input.size() : end + 1;
        std::string_view line(input.data() + start, next - start);
        for (std::size_t w = 1; w < words.size(); ++w) {
            // The search is case-sensitive, unlike program names and filters. The break keeps a
            // line that holds several of the words from being written twice.
            if (line.find(words[w]) != std::string_view::npos) {
                r.output += line;
                r.status = 0;
                break;
            }
        }
        start = next;
    }
    return r;
}

}  // namespace

std::vector<ProcessInfo> list_processes()
{
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    // statm counts pages, hence the factor: with 4096-byte pages it is 4, and 250 resident pages
    // give 1000 kB.
    const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        // Only all-digit entries are processes. The test for an empty name is needed because
        // all_of() is true for an empty range.
        if (!*n || !std::all_of(n, n + std::char_traits<char>::length(n),
                                [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string base = std::string("/proc/") + n;
        std::string stat;
        if (!read_file(base + "/stat", stat)) continue;  // ended meanwhile
        // The name stands in parentheses and may itself contain them, so the first "(" and the
        // last ")" delimit it. In "12 (a) b) S 1" the name is "a) b", and the state S is two
        // characters past the last ")".
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
            continue;
        char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        ProcessInfo p;
        p.pid = std::atol(n);
        p.name = stat.substr(open + 1, close - open - 1);
        std::string statm;
        // A process that ends between the two reads stays listed, with rss_kb left at 0.
        if (read_file(base + "/statm", statm)) {
            long size = 0, resident = 0;
            if (std::sscanf(statm.c_str(), "%ld %ld", &size, &resident) == 2) p.rss_kb = resident * page_kb;
        }
        out.push_back(std::move(p));
    }
    ::closedir(dir);
    // readdir() promises no order, so the order by pid is made here.
    std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return out;
}

ShellResult run_command_line(std::string_view command_line)
{
    ShellResult result;
    std::string input;
    for (auto stage : split_pipeline(command_line)) {
        auto words = split_words(stage);
        std::string program = words.empty() ? std::string() : lower(words[0]);
        if (program == "tasklist" || program == "tasklist.exe") {
            result = tasklist(words);
        } else if (program == "findstr" || program == "findstr.exe") {
            result = findstr(words, input);
        } else {
            std::string message(1, '\'');
            if (!words.empty()) message += words[0];
            message += "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n";
            complain(message);
            // An unknown program does not stop the pipeline: the next stage runs on empty input
            // and its status replaces the 9009.
            result = {9009, {}};
        }
        input = result.output;
    }
    return result;
}

}  // namespace qv
