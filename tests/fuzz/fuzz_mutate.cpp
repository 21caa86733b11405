// Mutations and random bytes for the fuzzer, the guard that keeps a default
// run clear of statements that stop the server or write outside its temp tree,
// and the framing of a statement into the bytes of one request.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_gen.h"

namespace
{

// Applied after the mutations; a long literal or deep nesting can grow a text beyond it before
// that.
const size_t MAX_STATEMENT = 200000;
// a statement this long reaches the server in several reads
const size_t SPLIT_READ_LEN = 8000;

// Each of these is a token of its own, so <= is split in two and comes back from join as "< =".
bool is_punct(char c)
{
    return c == ',' || c == ';' || c == '(' || c == ')' || c == '<' || c == '>' || c == '=' || c == '+' ||
           c == '-' || c == '/' || c == '*' || c == '|';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// blank-separated tokens, punctuation on its own and quoted parts kept whole
std::vector<std::string> tokens(const std::string &s)
{
    // For example a='x y',b gives five tokens: a, =, 'x y', the comma and b. A quote that is never
    // closed takes the rest of the text into one token. Blanks outside quotes are dropped.
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char c : s) {
        if (quote != 0) {
            cur += c;
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '`') {
            cur += c;
            quote = c;
        } else if (is_blank(c) || is_punct(c)) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (is_punct(c)) out.push_back(std::string(1, c));
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string join(const std::vector<std::string> &t)
{
    std::string s;
    for (size_t i = 0; i < t.size(); i++) s += (i > 0 ? " " : "") + t[i];
    return s;
}

// a long run without digits (a digit run could turn a bounded Lua loop endless)
std::string long_literal(FuzzRng &rng)
{
    // 70 in 100 get 1000 to 9999 bytes, the others 10000 to 109999. The fill is added as a whole,
    // so the body can end a few bytes above n.
    size_t n = rng.chance(70) ? 1000 + rng.below(9000) : 10000 + rng.below(100000);
    std::string fill =
        rng.pick(std::vector<std::string>{"a", "\xe9", "\xc3\xa9", "x y", "\xf0\x9f\x98\x80", "%s"});
    std::string body;
    while (body.size() < n) body += fill;
    return rng.chance(70) ? "'" + body + "'" : body;
}

std::string bad_utf8(FuzzRng &rng)
{
    return rng.pick(std::vector<std::string>{"\xc3", "\xff", "\xfe\xfe", "\xed\xa0\x80", "\xc0\xaf",
                                             "\xe2\x82", "\xf8\x88\x80\x80\x80", "\x80"});
}

std::string nesting(FuzzRng &rng, const std::string &inner)
{
    // Gives 10 to 309 levels, or 1000 to 20999 in the remaining 30 in 100. At 20999 levels the
    // 17-byte select opener alone makes about 357000 bytes, which fuzz_mutate cuts back
    // afterwards.
    size_t depth = rng.chance(70) ? 10 + rng.below(300) : 1000 + rng.below(20000);
    std::string open = rng.pick(std::vector<std::string>{"(", "{", "((", "( select a from ("});
    std::string close = open == "{" ? "}" : open == "((" ? "))" : ")";
    if (open.size() > 2) close = ")";
    std::string s;
    for (size_t i = 0; i < depth; i++) s += open;
    s += inner;
    // In about one case in five the closers are left out, so the nesting is still open at the end
    // of the text.
    if (rng.chance(80))
        for (size_t i = 0; i < depth; i++) s += close;
    return s;
}

// inserts bytes at a random place of s
void insert_at_random(FuzzRng &rng, std::string &s, const std::string &bytes)
{
    // The + 1 makes the end a possible place and lets an empty s work.
    s.insert(rng.below(s.size() + 1), bytes);
}

void mutate_once(FuzzRng &rng, std::string &s)
{
    // The token cases rebuild s with join, which also turns each run of blanks outside quotes into
    // one; the byte cases change s in place and keep its spacing. The tests on n keep an empty
    // token list from being indexed.
    std::vector<std::string> t = tokens(s);
    size_t n = t.size();
    switch (rng.below(12)) {
        case 0: // token deletion
            if (n > 0) t.erase(t.begin() + (long)rng.below(n));
            s = join(t);
            return;
        case 1: // token duplication
            if (n > 0) {
                size_t i = rng.below(n);
                t.insert(t.begin() + (long)i, t[i]);
            }
            s = join(t);
            return;
        case 2: // token swap
            if (n > 1) std::swap(t[rng.below(n)], t[rng.below(n)]);
            s = join(t);
            return;
        case 3: // long literal between tokens
            t.insert(t.begin() + (long)rng.below(n + 1), long_literal(rng));
            s = join(t);
            return;
        case 4: // a token replaced by a long literal
            if (n > 0) t[rng.below(n)] = long_literal(rng);
            s = join(t);
            return;
        case 5:
            insert_at_random(rng, s, rng.pick(std::vector<std::string>{"'", "`", "''", "\"", "'''"}));
            return;
        case 6:
            // Gives 1 to 31; the zero byte has its own case below.
            insert_at_random(rng, s, std::string(1, (char)(1 + rng.below(31))));
            return;
        case 7:
            // Built with a count, because the literal "\0" alone would convert to an empty string.
            insert_at_random(rng, s, std::string(1, '\0'));
            return;
        case 8:
            insert_at_random(rng, s, bad_utf8(rng));
            return;
        case 9: { // deep nesting around a token range or the whole text
            if (n == 0 || rng.chance(30)) {
                s = nesting(rng, s);
                return;
            }
            size_t i = rng.below(n);
            t[i] = nesting(rng, t[i]);
            s = join(t);
            return;
        }
        case 10: // one byte replaced
            if (!s.empty()) s[rng.below(s.size())] = (char)rng.byte();
            return;
        default: // cut short
            s.resize(rng.below(s.size() + 1));
            return;
    }
}

std::string lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out) c = (char)tolower((unsigned char)c);
    return out;
}

// the text without its line and block comments (quotes do not hide them, as in the server)
std::string without_comments(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s.compare(i, 2, "--") == 0) {
            size_t end = s.find('\n', i);
            if (end == std::string::npos) {
                out += s.substr(i);
                break;
            }
            i = end;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            if (end != std::string::npos) {
                i = end + 1;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace

std::string fuzz_mutate(FuzzRng &rng, const std::string &statement)
{
    std::string s = statement;
    // One to three changes, each made on the result of the one before, so nesting may wrap a long
    // literal. The size is cut only after the last.
    size_t rounds = 1 + rng.below(3);
    for (size_t i = 0; i < rounds; i++) mutate_once(rng, s);
    if (s.size() > MAX_STATEMENT) s.resize(MAX_STATEMENT);
    return s;
}

std::string fuzz_random_bytes(FuzzRng &rng)
{
    // Nine in ten have 0 to 199 bytes, so an empty statement is possible; the others reach up to
    // 19999.
    size_t n = rng.chance(90) ? rng.below(200) : rng.below(20000);
    std::string s;
    bool printable = rng.chance(50);
    for (size_t i = 0; i < n; i++) s += printable ? (char)(32 + rng.below(95)) : (char)rng.byte();
    return s;
}

std::string fuzz_first_word(const std::string &statement)
{
    std::string s = without_comments(statement);
    std::string l = lower(s);
    size_t i = 0;
    while (i < s.size() && (is_blank(s[i]) || s[i] == '$')) i++;
    std::string word;
    for (; i < s.size() && s[i] != '\0' && !is_blank(s[i]) && !is_punct(s[i]) && s[i] != '.'; i++)
        word += (char)tolower((unsigned char)s[i]);
    // The select may stand anywhere in the text for the statement to count as a read.
    if (word == "with" && l.find("select") != std::string::npos) return "select";
    return word;
}

bool fuzz_is_write_word(const std::string &word)
{
    // Lower case and compared whole, the form fuzz_first_word returns. check_refused_write rests
    // on this list: a missing word leaves that write unchecked, and a word that readers may use
    // would turn a correct reply into a failure.
    static const char *const writes[] = {
        "create",         "insert",          "delete", "loop",    "drop",   "save",   "refresh",
        "refresh_online", "refresh_force",   "set",    "bounce",  "system", "backup", "set_dirty",
        "set_text",       "set_sparse_text", "defrag", "shutdown"};
    for (const char *w : writes)
        if (word == w) return true;
    return false;
}

bool fuzz_allowed(const std::string &statement, const FuzzScope &scope)
{
    // The words are looked for anywhere, also in quotes and comments, so select 'system' is held
    // back as well.
    std::string l = lower(statement);
    for (const char *stop : {"shutdown", "bounce", "system"})
        if (l.find(stop) != std::string::npos) return false;
    // a reader or an anonymous session never holds the write password
    if (scope.role != ROLE_ADMIN && l.find("sample_rw") != std::string::npos) return false;
    if (l.find("backup") != std::string::npos) {
        // only the generated forms: a mutated path could point anywhere
        if (statement == "backup" || statement == "backup 'a' 'b'") return true;
        std::string prefix = "backup '" + scope.backup_dir + "/b";
        // One digit and the closing quote must follow the prefix: b2' passes, while b12' is one
        // byte too long. The size is tested first, so the position of the digit exists. The
        // original text is compared, so a change of case in the path is turned down too.
        return statement.size() == prefix.size() + 2 && statement.compare(0, prefix.size(), prefix) == 0 &&
               isdigit((unsigned char)statement[prefix.size()]) && statement.back() == '\'';
    }
    return true;
}

std::string fuzz_frame(const std::string &statement)
{
    std::string s = statement;
    char quote = 0;
    // Above 8000 bytes each ; outside quotes becomes a blank, so the one added at the end is the
    // only one that can end the request. Shorter texts keep theirs.
    bool long_text = s.size() > SPLIT_READ_LEN;
    for (char &c : s) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '`') {
            quote = c;
        } else if (c == ';' && long_text) {
            c = ' ';
        }
    }
    // An open quote would make the final ; part of the literal, so it is closed first: select 'a
    // goes out as select 'a';
    if (quote != 0) s += quote;
    return s + ";";
}

std::string fuzz_escape(const std::string &bytes, size_t max)
{
    std::string out;
    // max counts bytes of the input, not of the escaped text, which can be up to four times as
    // long.
    for (size_t i = 0; i < bytes.size() && i < max; i++) {
        unsigned char c = (unsigned char)bytes[i];
        char buf[8];
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 32 && c < 127)
            out += (char)c;
        else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (bytes.size() > max) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Undoes fuzz_escape for a text that was not cut; the size note after a cut would stay in as text.
// A doubled backslash goes through the last branch, which keeps the character after the first one.
// A single backslash at the very end is kept.
std::string fuzz_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (text[i + 1] == 'n') {
            out += '\n';
            i++;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += (char)strtol(text.substr(i + 2, 2).c_str(), NULL, 16);
            i += 3;
        } else {
            out += text[i + 1];
            i++;
        }
    }
    return out;
}
