#include "reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "common/interrupt.hpp"
#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::candle {

namespace {


// What the interrupt check threw (Ctrl-C): it passes every guard and leaves
// gather() as it was thrown.
struct Interrupted {
    std::exception_ptr error;
};

void poll_interrupt()
{
    try {
        check_interrupt();
    } catch (...) {
        throw Interrupted{std::current_exception()};
    }
}

// Short equal runs, compared from the end, where the codes of one file differ
// (month letter, year digit): cheaper inline than a call to memcmp.
inline bool same(const char* a, const char* b, std::size_t n)
{
    while (n--)
        if (a[n] != b[n]) return false;
    return true;
}

// line[a:b] == target, for 0 <= a <= b; `ascii` says the line is ASCII.
inline bool window_is(std::string_view line, bool ascii, std::size_t a, std::size_t b, std::string_view target)
{
    if (ascii) {
        std::size_t n = line.size();
        std::size_t lo = std::min(a, n), hi = std::min(b, n);
        return hi - lo == target.size() && same(line.data() + lo, target.data(), target.size());
    }
    return forward_slice(line, a, b) == target;
}

// A text to compare with a window of ASCII lines; up to eight bytes are
// compared as one word.
class Pattern {
public:
    explicit Pattern(std::string text) : text_(std::move(text))
    {
        if (text_.size() <= 8) {
            std::memcpy(&word_, text_.data(), text_.size());
            mask_ = text_.size() == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * text_.size())) - 1;
        }
    }
    const std::string& text() const { return text_; }

    // line[a:b] == text, for 0 <= a <= b
    bool in(std::string_view line, bool ascii, std::size_t a, std::size_t b) const
    {
        if (!ascii) return forward_slice(line, a, b) == text_;
        std::size_t n = line.size();
        std::size_t lo = std::min(a, n), hi = std::min(b, n);
        if (hi - lo != text_.size()) return false;
        if (mask_ && lo + 8 <= n) {
            std::uint64_t x;
            std::memcpy(&x, line.data() + lo, 8);
            return ((x ^ word_) & mask_) == 0;
        }
        return same(line.data() + lo, text_.data(), text_.size());
    }

private:
    std::string text_;
    std::uint64_t word_ = 0;
    std::uint64_t mask_ = 0;
};

struct Scan {
    bool ascii;
    bool has_cr;
};

// Splits after every "\n" (the last line may have none), handing each line
// to `emit`, and tells whether the bytes are ASCII and hold a "\r": one pass
// over the file, 64 bytes at a time. `Block` gives the newline mask of 64
// bytes and accumulates the high bits and carriage returns.
template <class Block, class Emit>
inline Scan split_with(const char* data, std::size_t size, Emit&& emit)
{
    const char* p = data;
    const char* end = data + size;
    const char* line = data;
    Block block;
    for (; end - p >= 64; p += 64) {
        std::uint64_t m = block(p);
        while (m) {
            const char* stop = p + __builtin_ctzll(m) + 1;
            emit(std::string_view(line, static_cast<std::size_t>(stop - line)));
            line = stop;
            m &= m - 1;
        }
    }
    bool high = block.high(), cr = block.cr();
    for (; p < end; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        high = high || (ch & 0x80);
        cr = cr || ch == '\r';
        if (ch == '\n') {
            emit(std::string_view(line, static_cast<std::size_t>(p + 1 - line)));
            line = p + 1;
        }
    }
    if (line < end) emit(std::string_view(line, static_cast<std::size_t>(end - line)));
    return {!high, cr};
}

struct PlainBlock {
    unsigned char any = 0;
    bool ret = false;
    std::uint64_t operator()(const char* p)
    {
        std::uint64_t m = 0;
        for (int i = 0; i < 64; ++i) {
            unsigned char ch = static_cast<unsigned char>(p[i]);
            any |= ch;
            ret = ret || ch == '\r';
            m |= std::uint64_t{ch == '\n'} << i;
        }
        return m;
    }
    bool high() const { return any & 0x80; }
    bool cr() const { return ret; }
};

#if defined(__SSE2__)
struct Sse2Block {
    unsigned any = 0, ret = 0;
    std::uint64_t operator()(const char* p)
    {
        const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        any |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))));
        ret |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(b, cr)),
            _mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(d, cr)))));
        auto bits = [&](__m128i v) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))));
        };
        return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
    }
    bool high() const { return any != 0; }
    bool cr() const { return ret != 0; }
};
using Block = Sse2Block;
#else
using Block = PlainBlock;
#endif

template <class Emit>
Scan split_lines(const char* data, std::size_t size, Emit&& emit)
{
    return split_with<Block>(data, size, emit);
}

// The pairwise rule shared by the contract and option searches: does
// `candidate` replace `best`? `year` and `month` are character positions.
bool replaces(std::string_view candidate, std::string_view best, std::size_t year, std::size_t month)
{
    std::string_view y = char_at(candidate, year);
    std::string_view by = char_at(best, year);
    if (y == "9" && by == "0") return true;
    if (y < by && !(y == "0" && by == "9")) return true;
    return y == by && char_at(candidate, month) < char_at(best, month);
}

std::string pick(std::vector<std::string_view>& candidates, std::string_view start, std::size_t year,
                 std::size_t month)
{
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::string_view best = start;
    for (std::string_view c : candidates)
        if (replaces(c, best, year, month)) best = c;
    return std::string(best);
}

// line[cut_a:cut_b] of the lines whose line[a:b] is `key`. Few distinct values
// are usual (a file holds a handful of contracts), so repeats are dropped as
// they come and the rest is left to pick().
std::vector<std::string_view> candidates(std::span<const std::string_view> lines, bool ascii, std::size_t a,
                                         std::size_t b, std::string_view key, std::size_t cut_a, std::size_t cut_b)
{
    std::vector<std::string_view> found;
    auto seen = [&found](std::string_view c) {
        for (std::string_view f : found)
            if (f.size() == c.size() && same(f.data(), c.data(), c.size())) return true;
        return false;
    };
    if (ascii && b - a == 3 && key.size() == 3 && cut_b - cut_a <= 7) {
        // The common form: a three-letter product in an ASCII file. Repeats
        // are recognised by their bytes and length packed in one word.
        const char k0 = key[0], k1 = key[1], k2 = key[2];
        std::vector<std::uint64_t> words;
        for (std::string_view line : lines) {
            if (line.size() < b) continue;
            const char* x = line.data() + a;
            if (x[0] != k0 || x[1] != k1 || x[2] != k2) continue;
            std::string_view c = line.substr(std::min(cut_a, line.size()), cut_b - cut_a);
            std::uint64_t w = 0;
            if (cut_a + 8 <= line.size()) {
                std::memcpy(&w, line.data() + cut_a, 8);
                w &= (std::uint64_t{1} << (8 * c.size())) - 1;
            } else {
                std::memcpy(&w, c.data(), c.size());
            }
            w |= std::uint64_t{c.size()} << 56;
            if (words.size() <= 64 && std::find(words.begin(), words.end(), w) != words.end()) continue;
            words.push_back(w);
            found.push_back(c);
        }
        return found;
    }
    for (std::string_view line : lines) {
        if (!window_is(line, ascii, a, b, key)) continue;
        std::string_view c = ascii ? line.substr(std::min(cut_a, line.size()), cut_b - cut_a)
                                   : forward_slice(line, cut_a, cut_b);
        if (found.size() > 64 || !seen(c)) found.push_back(c);
    }
    return found;
}


// chr(ord(ch) + shift)
std::string shifted(std::string_view ch, int shift)
{
    std::size_t length = 0;
    char32_t cp = code_point_at(ch, 0, length) + static_cast<char32_t>(shift);
    if (cp > 0x10FFFF) throw Error(ErrorKind::Value, "chr() arg not in range(0x110000)");
    return utf8_of(cp);
}

// The kept lines of one filter, stripped, appended to `out`.
template <class Keep>
void keep_lines(std::span<const std::string_view> lines, Keep keep, std::vector<std::string_view>& out)
{
    for (std::string_view line : lines)
        if (keep(line)) out.push_back(strip(line, '\n'));
}

std::string folder_path(const Request& r, const Folder& f) { return r.appdata + f.text; }

std::string file_path(const std::string& folder, const std::string& date, const Folder& f)
{
    return folder + date + f.suffix;
}

// What reading one file handed on: the kept lines of each flush, in order,
// and what failed after them. Views point into `file`.
class FileResult : public LineSink {
public:
    void add(std::span<const std::string_view> lines, bool ascii) override
    {
        views_.insert(views_.end(), lines.begin(), lines.end());
        ends_.push_back(views_.size());
        ascii_ = ascii;
    }
    void clear()
    {
        views_.clear();
        ends_.clear();
        error = nullptr;
        on_main = false;
    }
    // Hands the flushes to `sink` as the file's own step would have.
    void replay(LineSink& sink) const
    {
        std::size_t from = 0;
        for (std::size_t to : ends_) {
            sink.add(std::span<const std::string_view>(views_.data() + from, to - from), ascii_);
            from = to;
        }
    }

    MinuteFile file;
    std::exception_ptr error;
    bool on_main = false;  // left for the calling thread to read: not a regular file

private:
    std::vector<std::string_view> views_;
    std::vector<std::size_t> ends_;
    bool ascii_ = true;
};

// The files to read, and whether each is read under a guard.
struct Job {
    std::string path;
    bool guarded;
};

// Processors this thread may run on.
unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// A file takes tens of microseconds: a short spin saves the wake-up.
template <class Done>
bool spin_until(Done&& done)
{
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
#if defined(__SSE2__)
        _mm_pause();
#endif
    }
    return done();
}

// What the helper threads of an overlapped read share with the calling
// thread: a ring of file results, and how far each thread has got.
struct Pipeline {
    static constexpr std::size_t kSlots = 6;

    FileResult& slot(std::size_t k) { return results[k % kSlots]; }

    void notify()
    {
        { std::lock_guard<std::mutex> l(lock); }
        changed.notify_all();
    }

    template <class Done>
    void wait_for(Done&& done)
    {
        if (spin_until(done)) return;
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, done);
    }

    std::mutex lock;
    std::condition_variable changed;
    FileResult results[kSlots];
    std::atomic<std::size_t> loaded{0};  // files whose bytes are read
    std::atomic<std::size_t> ready{0};   // files scanned
    std::atomic<std::size_t> handed{0};  // files the calling thread has handed on
    std::atomic<bool> stop{false};
};

// The helper threads of one overlapped read: stopped and joined when it ends,
// however it ends.
struct Helpers {
    explicit Helpers(Pipeline& p) : pipeline(p) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers()
    {
        pipeline.stop = true;
        pipeline.notify();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }

    // Runs `body` on `t` with every signal blocked: signals go to the calling
    // thread, whose waits they end. False when the thread could not start.
    template <class Body>
    static bool start(std::thread& t, Body&& body)
    {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            t = std::thread(std::forward<Body>(body));
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t.joinable();
    }

    Pipeline& pipeline;
    std::thread threads[2];  // the scanner, and the loader when there is one
};

class Gatherer {
public:
    Gatherer(const Request& r, LineSink& sink)
        : r_(r), sink_(&sink), out_(&sink), product_chars_(char_count(r.product))
    {
    }

    void run()
    {
        // The contract of a futures file is looked for among the product's lines only.
        if (r_.kind == Kind::Future && product_chars_ == 3) only_ = r_.product;
        switch (r_.kind) {
        case Kind::Stock: one_folder(kStock), step_ = &Gatherer::plain_file<20>; break;
        case Kind::Warrant: one_folder(kWarrant), step_ = &Gatherer::plain_file<22>; break;
        case Kind::Future:
            if (r_.session == Session::Other) break;  // gathers nothing
            if (r_.session == Session::Both) two_folders(kFuture, kFutureNight);
            else one_folder(r_.session == Session::Day ? kFuture : kFutureNight);
            step_ = &Gatherer::future_file;
            break;
        case Kind::Option:
            if (r_.session == Session::Other) break;
            if (r_.session == Session::Both) two_folders(kOption, kOptionNight), step_ = &Gatherer::option_file_both;
            else one_folder(r_.session == Session::Day ? kOption : kOptionNight), step_ = &Gatherer::option_file_one;
            break;
        }
        unsigned cpus = jobs_.size() >= 2 ? usable_cpus() : 1;
        if (cpus >= 2 && overlapped(cpus >= 3)) return;
        for (const Job& job : jobs_) {
            poll_interrupt();
            if (!job.guarded) {
                one_file(job, own_file_, *sink_);
                continue;
            }
            try {
                one_file(job, own_file_, *sink_);
            } catch (const Interrupted&) {
                throw;
            } catch (...) {
                // dropped, as the guard does
            }
        }
    }

private:
    using FileStep = void (Gatherer::*)();

    void one_folder(const Folder& f)
    {
        std::string dir = folder_path(r_, f);
        std::vector<std::string> dates = one_folder_dates(list_folder(dir), r_.first, r_.last);
        for (const std::string& date : dates) jobs_.push_back({file_path(dir, date, f), false});
    }

    // Every file under its own guard: whatever fails drops the rest of that
    // file (an option file keeps the blocks it had already appended).
    void two_folders(const Folder& day, const Folder& night)
    {
        std::string day_dir = folder_path(r_, day);
        std::string night_dir = folder_path(r_, night);
        std::vector<std::string> day_names = list_folder(day_dir);
        std::vector<std::string> dates = two_folder_dates(std::move(day_names), list_folder(night_dir), r_.first,
                                                          r_.last);
        for (const std::string& date : dates) {
            jobs_.push_back({file_path(day_dir, date, day), true});
            jobs_.push_back({file_path(night_dir, date, night), true});
        }
    }

    // Reads one file into `file` and runs its step into `out`; a guarded
    // file's decoding failure is a failure like any other.
    void one_file(const Job& job, MinuteFile& file, LineSink& out)
    {
        file.load(job.path);
        scan_file(job, file, out);
    }

    // The step of a file whose bytes `file` holds.
    void scan_file(const Job& job, MinuteFile& file, LineSink& out)
    {
        file_ = &file;
        out_ = &out;
        if (job.guarded) {
            file.index(only_);
        } else {
            try {
                file.index(only_);
            } catch (DecodeError& e) {
                throw UndecodableFile(std::move(e), job.path);
            }
        }
        (this->*step_)();
    }

    // The next files are read and scanned on helper threads while this one
    // hands the last file's lines to the sink (which may wait for the
    // interpreter): with three processors or more, one thread reads the
    // bytes and another scans them; otherwise one does both. Files are
    // still opened one after the other, each read whole and closed before
    // the next; a file's lines and failure reach the sink in the order of
    // the files, as one thread would hand them; a file that is not a
    // regular file (a pipe may block) is read here, where Ctrl-C ends the
    // wait. False when no thread could be started.
    bool overlapped(bool split)
    {
        Pipeline p;
        Helpers helpers(p);
        if (split && !Helpers::start(helpers.threads[1], [&] { load_files(p); })) split = false;
        if (!Helpers::start(helpers.threads[0], [&p, this, split] { scan_files(p, split); })) return false;
        for (std::size_t k = 0; k < jobs_.size(); ++k) hand_on(p, k);
        return true;
    }

    // Reads the bytes of file k into its slot; false once stopped.
    bool load(Pipeline& p, std::size_t k)
    {
        FileResult& r = p.slot(k);
        // the slot is free once its last file has been handed on
        p.wait_for([&] { return p.stop.load() || p.handed.load() + Pipeline::kSlots > k; });
        if (p.stop.load()) return false;
        r.clear();
        try {
            r.file.load(jobs_[k].path, &p.stop);
        } catch (const NotRegular&) {
            r.on_main = true;
        } catch (const Cancelled&) {
            return false;
        } catch (...) {
            r.error = std::current_exception();
        }
        return true;
    }

    // A file left to the calling thread is read there before the next one is
    // opened; false once stopped.
    bool after_load(Pipeline& p, std::size_t k)
    {
        if (p.slot(k).on_main) p.wait_for([&] { return p.stop.load() || p.handed.load() > k; });
        return !p.stop.load();
    }

    // The step of file k into its slot, unless its reading failed or was left
    // to the calling thread.
    void scan(Pipeline& p, std::size_t k)
    {
        FileResult& r = p.slot(k);
        if (r.on_main || r.error) return;
        try {
            scan_file(jobs_[k], r.file, r);
        } catch (...) {
            r.error = std::current_exception();
        }
    }

    // The loader thread: the bytes of every file, in order.
    void load_files(Pipeline& p)
    {
        for (std::size_t k = 0; k < jobs_.size(); ++k) {
            if (!load(p, k)) return;
            p.loaded.store(k + 1);
            p.notify();
            if (!after_load(p, k)) return;
        }
    }

    // The scanner thread: each file's step once the loader has read it, or,
    // without a loader, the reading too.
    void scan_files(Pipeline& p, bool split)
    {
        for (std::size_t k = 0; k < jobs_.size(); ++k) {
            if (split) {
                p.wait_for([&] { return p.stop.load() || p.loaded.load() > k; });
                if (p.stop.load()) return;
                scan(p, k);
                p.ready.store(k + 1);
                p.notify();
            } else {
                if (!load(p, k)) return;
                scan(p, k);
                p.ready.store(k + 1);
                p.notify();
                if (!after_load(p, k)) return;
            }
        }
    }

    // The calling thread's part for file k: waits until it is scanned (Ctrl-C
    // ends the wait), reads it here when it was left to this thread, and hands
    // its lines and failure to the sink as its own step would have.
    void hand_on(Pipeline& p, std::size_t k)
    {
        poll_interrupt();
        auto done = [&] { return p.ready.load() > k; };
        if (!spin_until(done)) {
            std::unique_lock<std::mutex> l(p.lock);
            while (!done()) {
                p.changed.wait_for(l, std::chrono::milliseconds(kWaitSliceMs));
                if (done()) break;
                l.unlock();
                poll_interrupt();
                l.lock();
            }
        }
        FileResult& r = p.slot(k);
        const Job& job = jobs_[k];
        if (r.on_main) {
            r.clear();
            try {
                one_file(job, r.file, r);
            } catch (const Interrupted&) {
                throw;
            } catch (...) {
                r.error = std::current_exception();
            }
        }
        if (!job.guarded) {
            r.replay(*sink_);
            if (r.error) std::rethrow_exception(r.error);
        } else {
            try {
                r.replay(*sink_);
            } catch (const Interrupted&) {
                throw;
            } catch (...) {
                // dropped, as the guard does
            }
        }
        p.handed.store(k + 1);
        p.notify();
    }

    Pattern target(std::string_view code) const { return Pattern(join("", {",", code, ","})); }

    template <std::size_t End>
    void plain_file()
    {
        filter_window(14, End, target(r_.product));
    }

    void filter_window(std::size_t a, std::size_t b, const Pattern& t)
    {
        kept_.clear();
        bool ascii = file_->ascii();
        keep_lines(file_->lines(), [&](std::string_view l) { return t.in(l, ascii, a, b); }, kept_);
        flush();
    }

    void flush()
    {
        if (!kept_.empty()) out_->add(kept_, file_->ascii());
    }

    void future_file()
    {
        if (product_chars_ != 3) return filter_window(14, 21, target(r_.product));
        std::string code = front_month(r_.product, file_->lines(), file_->ascii());
        // Only the product's lines are indexed; those of the fallback code
        // "ZZZZZ" lie elsewhere unless the product is "ZZZ".
        if (!file_->complete() && code.compare(0, 3, r_.product) != 0) file_->index_all();
        filter_window(14, 21, target(code));
    }

    // Both sessions: call lines, then put lines, each appended as it is done.
    void option_file_both()
    {
        OptionPair pair = option_symbols(r_.product, file_->lines(), file_->ascii());
        if (product_chars_ == 3) {
            series(pair.call, false, {});
            series(pair.put, false, {});
        } else if (product_chars_ == 8) {
            filter_window(14, 26, target(pair.call));
            filter_window(14, 26, target(pair.put));
        } else if (product_chars_ == 10) {
            filter_window(14, 26, target(r_.product));
        }
    }

    void option_file_one()
    {
        if (product_chars_ == 3) {
            OptionPair pair = option_symbols(r_.product, file_->lines(), file_->ascii());
            series(pair.call, true, pair.put);
        } else if (product_chars_ == 8) {
            OptionPair pair = option_symbols(r_.product, file_->lines(), file_->ascii());
            filter_window(14, 26, target(pair.call));
            filter_window(14, 26, target(pair.put));
        } else {
            filter_window(14, 26, target(r_.product));
        }
    }

    // The lines of the product of `sym` in the month of `sym` (or, with
    // `or_other`, of `other` as well): [14:18] and [23:26].
    void series(std::string_view sym, bool or_other, std::string_view other)
    {
        Pattern head(join("", {",", char_slice(sym, 0, 3)}));
        Pattern tail(join("", {char_slice(sym, -2, PTRDIFF_MAX), ","}));
        Pattern tail2(or_other ? join("", {char_slice(other, -2, PTRDIFF_MAX), ","}) : std::string());
        bool ascii = file_->ascii();
        kept_.clear();
        keep_lines(
            file_->lines(),
            [&](std::string_view l) {
                if (!head.in(l, ascii, 14, 18)) return false;
                if (tail.in(l, ascii, 23, 26)) return true;
                return or_other && tail2.in(l, ascii, 23, 26);
            },
            kept_);
        flush();
    }

    const Request& r_;
    LineSink* sink_;   // the caller's
    LineSink* out_;    // where the file being read hands its lines
    std::size_t product_chars_;
    std::string_view only_;
    std::vector<Job> jobs_;
    FileStep step_ = nullptr;
    MinuteFile own_file_;
    MinuteFile* file_ = &own_file_;
    std::vector<std::string_view> kept_;
};

}  // namespace

std::vector<std::string> list_folder(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw OsError(errno, path);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err) throw OsError(err, path);
    for (const std::string& name : names)
        if (!is_utf8(name)) throw NotUtf8Name();
    return names;
}

void MinuteFile::read(const std::string& path, std::string_view only_product, const std::atomic<bool>* stop)
{
    load(path, stop);
    index(only_product);
}

void MinuteFile::load(const std::string& path, const std::atomic<bool>* stop)
{
    lines_.clear();
    size_ = 0;
    // On a helper thread (`stop` given) signals do not reach this thread:
    // only a regular file is read here, which does not block.
    auto poll = [stop] {
        if (!stop) poll_interrupt();
        else if (stop->load()) throw Cancelled();
    };
    if (stop) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw NotRegular();
    }
    int fd;
    // A signal (Ctrl-C) ends a wait on, say, a pipe without a writer.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (stop ? O_NONBLOCK : 0))) < 0 && errno == EINTR) poll();
    if (fd < 0) throw OsError(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OsError(EISDIR, path);
    }
    if (stop && !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NotRegular();
    }
    // One read for a regular file: room for its size and one byte more, to
    // see the end at once; grows for a file that grows meanwhile. A new
    // buffer for every file (the last one's is released first) reads faster
    // here than one reused buffer.
    data_.reset();
    capacity_ = 0;
    reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    // A "file" that never ends (a link to /dev/zero) is not interrupted by a
    // signal, so Ctrl-C is also looked for after every few MB.
    constexpr std::size_t kInterruptEvery = 4 << 20;
    std::size_t unchecked = 0;
    auto interrupt_point = [&] {
        unchecked = 0;
        try {
            poll();
        } catch (...) {
            ::close(fd);
            throw;
        }
    };
    for (;;) {
        if (size_ == capacity_) {
            try {
                reserve(capacity_ * 2);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        if (unchecked >= kInterruptEvery) interrupt_point();
        std::size_t room = std::min(capacity_ - size_, kInterruptEvery);
        ssize_t got = ::read(fd, data_.get() + size_, room);
        if (got < 0) {
            if (errno == EINTR) {
                interrupt_point();
                continue;
            }
            int err = errno;
            ::close(fd);
            size_ = 0;
            throw OsError(err);
        }
        if (got == 0) break;
        size_ += static_cast<std::size_t>(got);
        unchecked += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

void MinuteFile::index(std::string_view only_product)
{
    std::string_view bytes(data_.get(), size_);
    // A three-letter product in a file that turns out ASCII without "\r":
    // only its lines need to be indexed.
    bool only = only_product.size() == 3 && is_ascii(only_product);
    const char k0 = only ? only_product[0] : 0, k1 = only ? only_product[1] : 0, k2 = only ? only_product[2] : 0;
    Scan scan = only ? split_lines(data_.get(), size_,
                                   [&](std::string_view l) {
                                       if (l.size() >= 18 && l[15] == k0 && l[16] == k1 && l[17] == k2)
                                           lines_.push_back(l);
                                   })
                     : split_lines(data_.get(), size_, [&](std::string_view l) { lines_.push_back(l); });
    complete_ = !only;
    ascii_ = scan.ascii;
    if (!ascii_) require_utf8(bytes);
    if (scan.has_cr) {
        // Universal newlines, in place: "\r\n" and "\r" become "\n".
        char* w = static_cast<char*>(std::memchr(data_.get(), '\r', size_));
        const char* end = data_.get() + size_;
        for (const char* p = w; p < end; ++p) {
            if (*p == '\r') {
                *w++ = '\n';
                if (p + 1 < end && p[1] == '\n') ++p;
            } else {
                *w++ = *p;
            }
        }
        size_ = static_cast<std::size_t>(w - data_.get());
    }
    if (scan.has_cr || (!complete_ && !scan.ascii)) index_all();
}

void MinuteFile::index_all()
{
    lines_.clear();
    split_lines(data_.get(), size_, [&](std::string_view l) { lines_.push_back(l); });
    complete_ = true;
}

void MinuteFile::reserve(std::size_t capacity)
{
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

std::vector<std::string> one_folder_dates(std::vector<std::string> names, std::string_view first,
                                          std::string_view last)
{
    std::sort(names.begin(), names.end());
    std::vector<std::string> dates;
    for (const std::string& name : names) {
        std::string_view t = char_slice(name, 0, 8);
        if (!dates.empty() && dates.back() == t) continue;
        if (t >= first && t <= last) dates.emplace_back(t);
    }
    return dates;
}

std::vector<std::string> two_folder_dates(std::vector<std::string> day_names,
                                          const std::vector<std::string>& night_names, std::string_view first,
                                          std::string_view last)
{
    std::vector<std::string> taken;
    taken.reserve(day_names.size() + night_names.size());
    for (const std::string& n : day_names) taken.emplace_back(char_slice(n, 0, 8));
    for (const std::string& n : night_names) taken.emplace_back(char_slice(n, 0, 8));
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    std::vector<std::string> dates;
    for (std::string& t : taken)
        if (t >= first && t <= last) dates.push_back(std::move(t));
    return dates;
}

std::string front_month(std::string_view product, std::span<const std::string_view> lines, bool ascii)
{
    std::vector<std::string_view> found;
    if (char_count(product) <= 3) found = candidates(lines, ascii, 15, 18, product, 15, 20);
    return pick(found, "ZZZZZ", 4, 3);
}

OptionPair option_symbols(std::string_view product, std::span<const std::string_view> lines, bool ascii)
{
    std::size_t n = char_count(product);
    std::string symbol;
    if (n == 3) {
        std::vector<std::string_view> found = candidates(lines, ascii, 15, 18, product, 23, 25);
        symbol = join("", {product, "00000", pick(found, "ZZ", 1, 0)});
    } else if (n == 8) {
        std::vector<std::string_view> found = candidates(lines, ascii, 15, 23, product, 15, 25);
        symbol = pick(found, "ZZZZZZZZZZ", 9, 8);
    } else if (n == 10) {
        // A symbol stands for its own strike and month: a put names its call.
        std::string_view letter = char_at(product, 8);
        if (letter >= "M" && letter <= "X") symbol = join("", {char_slice(product, 0, 8), shifted(letter, -12),
                                                              char_slice(product, 9, 10)});
        else symbol = std::string(product);
    } else {
        throw Error(ErrorKind::UnboundLocal, "local variable 'prod' referenced before assignment");
    }
    OptionPair pair;
    pair.put = join("", {char_slice(symbol, 0, 8), shifted(char_at(symbol, 8), 12), char_at(symbol, 9)});
    pair.call = std::move(symbol);
    return pair;
}

std::vector<std::size_t> regroup_options(std::span<const std::string_view> lines, std::size_t num)
{
    struct Entry {
        std::string_view group;
        int side;
        std::string_view symbol;
        std::size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view c = char_at(line, 23);
        int side = c >= "A" && c <= "L" ? 0 : c >= "M" && c <= "X" ? 1 : -1;
        if (side < 0) continue;
        entries.push_back({char_slice(line, 14, 23), side, char_slice(line, 14, 26), i});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (x.group != y.group) return x.group < y.group;
        if (x.side != y.side) return x.side < y.side;
        if (x.symbol != y.symbol) return x.symbol < y.symbol;
        return x.index < y.index;
    });
    std::vector<std::size_t> out;
    out.reserve(entries.size());
    for (std::size_t b = 0; b < entries.size();) {
        std::size_t e = b;
        while (e < entries.size() && entries[e].group == entries[b].group && entries[e].side == entries[b].side) ++e;
        std::size_t count = e - b;
        std::size_t keep = num == 0 ? count : std::min(num, count);
        for (std::size_t k = e - keep; k < e; ++k) out.push_back(entries[k].index);
        b = e;
    }
    return out;
}

void gather(const Request& request, LineSink& sink)
{
    try {
        Gatherer(request, sink).run();
    } catch (const Interrupted& i) {
        std::rethrow_exception(i.error);
    }
}

}  // namespace qv::candle
