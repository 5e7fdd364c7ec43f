/*
 * Decides whether a text is one plain insert of literals, and supplies the SQLite callback that
 * holds a running statement to the same limit. The whole text is first cut into tokens, and a
 * character outside the accepted set refuses it at once. Parser then walks the tokens from left to
 * right, each successful match moving it on by one or more, and the text is accepted only if no
 * token is left over.
 */
#include "insert_statement.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::strategy {

namespace {

enum class Kind { Word, Name, Text, Number, Punct };

struct Token {
    Kind kind;
    std::string value;  // a word or name as written, a punctuation mark
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_word(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and '$' may continue a word but not begin one.
bool in_word(char c) { return starts_word(c) || is_digit(c) || c == '$'; }

bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded, without regard to locale; other bytes must match exactly.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Quoted from `i` (at the opening mark) to `close`, a doubled closing mark
// standing for one; nullopt when it never closes.
std::optional<std::string> quoted(std::string_view s, std::size_t& i, char close)
{
    std::string out;
    for (++i; i < s.size(); ++i) {
        if (s[i] != close) {
            // 'it''s' reads as it's. A bracketed name has no doubled form, so its first ']' ends
            // it.
            out.push_back(s[i]);
        } else if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
            out.push_back(close);
            ++i;
        } else {
            // Leaves `i` just past the closing mark, where the tokenizer goes on.
            ++i;
            return out;
        }
    }
    return std::nullopt;
}

// Decimal numbers only: digits, an optional fraction, an optional exponent.
bool number(std::string_view s, std::size_t& i)
{
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    bool whole = i > start;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t fraction = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        // "5." and ".5" pass, a lone "." does not.
        if (!whole && i == fraction) return false;
    } else if (!whole) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exponent) return false;
    }
    // A number may not run into a word: "12abc" is refused, and so is "0x1F", which stops at the
    // x.
    return i == s.size() || !in_word(s[i]);
}

// The tokens of `s`, or nullopt for anything outside the statement's form
// (a comment, an operator, an unterminated quote).
std::optional<std::vector<Token>> tokens(std::string_view s)
{
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (is_blank(c)) {
            ++i;
        } else if (starts_word(c)) {
            std::size_t start = i;
            while (i < s.size() && in_word(s[i])) ++i;
            // Keywords and bare names are both Word here; the parser tells them apart by position.
            out.push_back({Kind::Word, std::string(s.substr(start, i - start))});
        } else if (is_digit(c) || c == '.') {
            std::size_t start = i;
            if (!number(s, i)) return std::nullopt;
            out.push_back({Kind::Number, std::string(s.substr(start, i - start))});
        } else if (c == '\'') {
            auto text = quoted(s, i, '\'');
            if (!text) return std::nullopt;
            out.push_back({Kind::Text, *text});
        } else if (c == '"' || c == '`' || c == '[') {
            auto name = quoted(s, i, c == '[' ? ']' : c);
            if (!name) return std::nullopt;
            out.push_back({Kind::Name, *name});
        } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '+' || c == '-') {
            // A single minus is kept as a mark so that literal() can take it as a sign.
            if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') return std::nullopt;  // a comment
            out.push_back({Kind::Punct, std::string(1, c)});
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

class Parser {
public:
    // Holds a reference, so the token vector must outlive the parser.
    explicit Parser(const std::vector<Token>& t) : t_(t) {}

    // Matches a bare word only: a quoted "INSERT" is a Name and cannot pass as the keyword. As in
    // the other matchers of one token, a miss leaves the position alone, so that callers can try
    // alternatives.
    bool word(std::string_view w)
    {
        if (at_end() || t_[i_].kind != Kind::Word || !same_letters(t_[i_].value, w)) return false;
        ++i_;
        return true;
    }
    bool punct(char p)
    {
        if (at_end() || t_[i_].kind != Kind::Punct || t_[i_].value[0] != p) return false;
        ++i_;
        return true;
    }
    // A bare, quoted or (as SQLite also takes it) single-quoted name.
    std::optional<std::string> name()
    {
        if (at_end()) return std::nullopt;
        const Token& t = t_[i_];
        if (t.kind != Kind::Word && t.kind != Kind::Name && t.kind != Kind::Text) return std::nullopt;
        ++i_;
        return t.value;
    }
    bool literal()
    {
        // Once a sign is taken, only a number may follow: -5 passes, while -'a' and +-5 fail.
        if (punct('+') || punct('-')) return kind(Kind::Number);
        return kind(Kind::Number) || kind(Kind::Text) || word("NULL");
    }
    template <class F>
    bool list(F item)
    {
        // An item must follow the opening mark and each comma, so both () and (1,) are refused. A
        // failed list may have moved the position, so the caller must give up rather than try
        // something else.
        if (!punct('(') || !item()) return false;
        while (punct(','))
            if (!item()) return false;
        return punct(')');
    }
    bool peek_punct(char p) const { return !at_end() && t_[i_].kind == Kind::Punct && t_[i_].value[0] == p; }
    bool at_end() const { return i_ >= t_.size(); }

private:
    bool kind(Kind k)
    {
        if (at_end() || t_[i_].kind != k) return false;
        ++i_;
        return true;
    }

    const std::vector<Token>& t_;
    std::size_t i_ = 0;
};

}  // namespace

bool is_single_row_insert(std::string_view sql, std::string_view table)
{
    auto toks = tokens(sql);
    if (!toks) return false;
    Parser p(*toks);
    if (!p.word("INSERT") || !p.word("INTO")) return false;
    auto target = p.name();
    if (!target || !same_letters(*target, table)) return false;
    // The column list may be missing, but once its opening mark is there it has to parse in full.
    if (p.peek_punct('(') && !p.list([&] { return p.name().has_value(); })) return false;
    if (!p.word("VALUES") || !p.list([&] { return p.literal(); })) return false;
    // The semicolon is optional, so the result is ignored. A second one, or a second statement,
    // stays unread and makes at_end() false.
    p.punct(';');
    return p.at_end();
}

int allow_only_insert_into(void* table, int action, const char* object, const char*, const char* database,
                           const char* trigger)
{
    const char* name = static_cast<const char*>(table);
    // SQLite calls this while it compiles a statement, once for each action the statement needs,
    // and SQLITE_DENY makes the compilation fail. For SQLITE_INSERT `object` is the table name.
    // `trigger` is null only when the access comes from the statement itself and not from a
    // trigger or view. The pointers are tested before they are read as text.
    bool allowed = action == SQLITE_INSERT && object && database && trigger == nullptr &&
                   sqlite3_stricmp(object, name) == 0 && std::string_view(database) == "main";
    return allowed ? SQLITE_OK : SQLITE_DENY;
}

}  // namespace qv::strategy
