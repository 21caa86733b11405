/* Pattern matching of the string library (find, match, gmatch, gsub) under the
 * client budgets. The library's own matcher backtracks in C, where the count
 * hook never runs: a short text such as string.find(s, '.-.-.-.-b') could hold
 * a thread for hours, and a long chain of quantified items overflows the C
 * stack. This matcher has the same patterns and results, charges its steps to
 * the instruction budget of an armed state, and refuses a pattern whose items
 * nest deeper than PM_MAX_DEPTH with the error "pattern too complex".
 * Everything here is plain C over the Lua API, since a Lua error unwinds it. */
#include <ctype.h>
#include <string.h>

#include <lua.hpp>

#include "entry/entry.h"

#define PM_ESC '%'
// pm_find_aux searches a pattern holding none of these characters as plain text, without the
// matcher.
#define PM_SPECIALS "^$*+?.([%-"
#define PM_MAX_DEPTH 200 /* nested items of one match */
// Both marks are negative, so they can't be mistaken for the length of a closed capture, which is
// zero or more.
#define PM_CAP_UNFINISHED (-1)
#define PM_CAP_POSITION (-2)

typedef struct pm_state {
    const char *src_init; /* the subject */
    // One past the last byte. The subject may hold zero bytes because its end is this pointer; a
    // pattern ends at its first zero byte.
    const char *src_end;  /* its end */
    lua_State *L;
    int level; /* captures open or closed so far */
    int depth; /* nested calls of pm_match */
    // Steps since the last charge. The count runs on from one start position to the next, so many
    // short attempts add up to a charge too.
    unsigned int steps;
    struct {
        const char *init;
        ptrdiff_t len;
    } capture[LUA_MAXCAPTURES];
} PM_STATE;

static unsigned char uc(char c)
{
    // The ctype functions need a value in the range of unsigned char; a plain char above 127 may
    // be negative.
    return (unsigned char)c;
}

/* one step of the matcher; a budget's worth of them is charged as such */
static void pm_step(PM_STATE *ms)
{
    if (++ms->steps == QV_LUA_BUDGET_STEP) {
        ms->steps = 0;
        f_lua_budget_charge(ms->L);
    }
}

// Declared early because quantifiers and captures call back into it to match the rest of the
// pattern.
static const char *pm_match(PM_STATE *ms, const char *s, const char *p);

/* past the single item (class, set or character) at p */
static const char *pm_class_end(PM_STATE *ms, const char *p)
{
    char c = *p++;
    if (c == PM_ESC) {
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (c == '[') {
        if (*p == '^') p++;
        // In "[]]" the body consumes the first ']' before the loop condition is tested, so the
        // second one closes the set.
        do { /* the first character of a set is in it even when it is ']' */
            if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
            // An escaped character is skipped with its '%', so "%]" does not close the set. At the
            // end of the pattern p stays on the terminator and the next turn raises the error.
            if (*(p++) == PM_ESC && *p != '\0') p++;
        } while (*p != ']');
        return p + 1;
    }
    return p;
}

static int pm_match_class(int c, int cl)
{
    int res;
    switch (tolower(cl)) {
        case 'a': res = isalpha(c); break;
        case 'c': res = iscntrl(c); break;
        case 'd': res = isdigit(c); break;
        case 'l': res = islower(c); break;
        case 'p': res = ispunct(c); break;
        case 's': res = isspace(c); break;
        case 'u': res = isupper(c); break;
        case 'w': res = isalnum(c); break;
        case 'x': res = isxdigit(c); break;
        case 'z': res = (c == 0); break;
        // Any other character after '%' stands for itself, as in "%." for a dot, and returns
        // before the negation below.
        default: return cl == c;
    }
    // An upper-case class letter is the complement: "%D" against '7' finds isdigit true and gives
    // 0.
    return isupper(cl) ? !res : res;
}

/* p at the '[' of a set, ec at its ']' */
static int pm_match_set(int c, const char *p, const char *ec)
{
    // The answer for a character found in the set; '^' flips it. For 'b' against "[^a-c]" sig is
    // 0, the range hits and 0 is returned.
    int sig = 1;
    if (*(p + 1) == '^') {
        sig = 0;
        p++;
    }
    while (++p < ec) {
        if (*p == PM_ESC) {
            p++;
            if (pm_match_class(c, uc(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A range needs a character on both sides of '-' inside the set, so in "[a-]" the '-'
            // is matched as itself.
            p += 2;
            if (uc(*(p - 2)) <= c && c <= uc(*p)) return sig;
        } else if (uc(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

static int pm_single(int c, const char *p, const char *ep)
{
    switch (*p) {
        case '.': return 1;
        case PM_ESC: return pm_match_class(c, uc(*(p + 1)));
        case '[': return pm_match_set(c, p, ep - 1);
        default: return uc(*p) == c;
    }
}

/* does the subject character at s match the item p..ep */
static int pm_single_at(PM_STATE *ms, const char *s, const char *p, const char *ep)
{
    // The bound comes first: at src_end no item matches, not even '.', and the byte there is not
    // tested.
    return s < ms->src_end && pm_single(uc(*s), p, ep);
}

static const char *pm_balance(PM_STATE *ms, const char *s, const char *p)
{
    // p is at the two delimiters that follow "%b".
    if (*p == '\0' || *(p + 1) == '\0') luaL_error(ms->L, "unbalanced pattern");
    if (s >= ms->src_end || *s != *p) return NULL;
    char b = *p, e = *(p + 1);
    int cont = 1;
    while (++s < ms->src_end) {
        pm_step(ms);
        // The closing delimiter is tested first, so when both delimiters are the same character
        // the next one closes. For "%b()" on "(a(b)c)d", cont goes 1, 2, 1, 0 and the result is
        // just before 'd'.
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return NULL;
}

static const char *pm_max_expand(PM_STATE *ms, const char *s, const char *p, const char *ep)
{
    ptrdiff_t i = 0;
    // Takes as many characters as possible, then gives them back one by one until the rest
    // matches. "a*ab" on "aab" first takes two, fails on "b", then succeeds with one.
    while (pm_single_at(ms, s + i, p, ep)) {
        pm_step(ms);
        i++;
    }
    // i is signed, so the last try is with zero repetitions.
    for (; i >= 0; i--) {
        const char *res = pm_match(ms, s + i, ep + 1);
        if (res != NULL) return res;
    }
    return NULL;
}

static const char *pm_min_expand(PM_STATE *ms, const char *s, const char *p, const char *ep)
{
    // Tries the rest of the pattern before taking one more character, which gives the shortest
    // repetition. The steps are charged by the pm_match calls.
    for (;;) {
        const char *res = pm_match(ms, s, ep + 1);
        if (res != NULL) return res;
        if (!pm_single_at(ms, s, p, ep)) return NULL;
        s++;
    }
}

static const char *pm_start_capture(PM_STATE *ms, const char *s, const char *p, ptrdiff_t what)
{
    int level = ms->level;
    if (level >= LUA_MAXCAPTURES) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char *res = pm_match(ms, s, p);
    // A failed rest gives the slot back, so the next alternative tried by a caller numbers its
    // captures from the same level.
    if (res == NULL) ms->level--;
    return res;
}

static const char *pm_end_capture(PM_STATE *ms, const char *s, const char *p)
{
    // Closes the innermost open capture: in "(a(b))" the first ')' finds the second slot and the
    // next ')' the first. Position captures are passed over.
    int l = ms->level - 1;
    while (l >= 0 && ms->capture[l].len != PM_CAP_UNFINISHED) l--;
    if (l < 0) luaL_error(ms->L, "invalid pattern capture");
    ms->capture[l].len = s - ms->capture[l].init;
    const char *res = pm_match(ms, s, p);
    // Opens the capture again, since backtracking inside it may close it at another place.
    if (res == NULL) ms->capture[l].len = PM_CAP_UNFINISHED;
    return res;
}

/* a back reference %1 .. %9 */
static const char *pm_match_capture(PM_STATE *ms, const char *s, int digit)
{
    int l = digit - '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == PM_CAP_UNFINISHED)
        luaL_error(ms->L, "invalid capture index");
    // A position capture's negative mark becomes a huge size here, so a back reference to one
    // fails the length test and does not match.
    size_t len = (size_t)ms->capture[l].len;
    if ((size_t)(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0) return s + len;
    return NULL;
}

/* the item at p, or NULL to go on with the default case */
static const char *pm_escape(PM_STATE *ms, const char **ps, const char *p)
{
    // The subject position goes in and out through ps; a NULL left there with a non-NULL return
    // means that the item failed.
    const char *s = *ps;
    if (*(p + 1) == 'b') {
        *ps = pm_balance(ms, s, p + 2);
        return p + 4;
    }
    if (*(p + 1) == 'f') {
        p += 2;
        if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
        const char *ep = pm_class_end(ms, p);
        // Outside the subject both neighbours count as '\0', so a frontier can match at its start
        // and at its end.
        int previous = s == ms->src_init ? '\0' : uc(*(s - 1));
        int current = s < ms->src_end ? uc(*s) : '\0';
        // The frontier needs the previous character outside the set and the current one inside. It
        // consumes nothing: on success *ps is unchanged.
        if (pm_match_set(previous, p, ep - 1) || !pm_match_set(current, p, ep - 1)) *ps = NULL;
        return ep;
    }
    if (isdigit(uc(*(p + 1)))) {
        *ps = pm_match_capture(ms, s, uc(*(p + 1)));
        return p + 2;
    }
    // Other escapes, such as "%a" or "%.", are single items that may carry a quantifier, so
    // pm_item handles them.
    return NULL;
}

/* a single item, with its quantifier if any */
static const char *pm_item(PM_STATE *ms, const char **ps, const char *p)
{
    const char *s = *ps;
    const char *ep = pm_class_end(ms, p);
    int m = pm_single_at(ms, s, p, ep);
    switch (*ep) {
        case '?': {
            const char *res;
            // Tries with the character first; if the rest then fails, the loop in pm_match_at goes
            // on without it, from the same subject position.
            if (m && (res = pm_match(ms, s + 1, ep + 1)) != NULL) {
                *ps = res;
                return NULL;
            }
            return ep + 1;
        }
        case '*': *ps = pm_max_expand(ms, s, p, ep); return NULL;
        // The first repetition is the one m has tested; the others are expanded as for '*'.
        case '+': *ps = m ? pm_max_expand(ms, s + 1, p, ep) : NULL; return NULL;
        case '-': *ps = pm_min_expand(ms, s, p, ep); return NULL;
        default:
            if (!m) {
                *ps = NULL;
                return NULL;
            }
            *ps = s + 1;
            // Going back to the loop instead of recursing costs no depth, so a long run of
            // unquantified items does not reach PM_MAX_DEPTH.
            return ep;
    }
}

/* the end of the match of p at s, or NULL; a NULL from pm_item or pm_escape
 * as the next pattern position means that *ps is the result */
static const char *pm_match_at(PM_STATE *ms, const char *s, const char *p)
{
    for (;;) {
        // Charged for each item tried, so backtracking pays for every retry of the rest.
        pm_step(ms);
        switch (*p) {
            case '(':
                if (*(p + 1) == ')') return pm_start_capture(ms, s, p + 2, PM_CAP_POSITION);
                return pm_start_capture(ms, s, p + 1, PM_CAP_UNFINISHED);
            case ')': return pm_end_capture(ms, s, p + 1);
            case '\0': return s;
            case '$':
                // '$' anchors only as the last character of the pattern; elsewhere it falls
                // through and matches itself.
                if (*(p + 1) == '\0') return s == ms->src_end ? s : NULL;
                break;
            case PM_ESC: {
                const char *next = pm_escape(ms, &s, p);
                if (next != NULL) {
                    if (s == NULL) return NULL;
                    p = next;
                    continue;
                }
                break;
            }
            default: break;
        }
        const char *next = pm_item(ms, &s, p);
        if (next == NULL || s == NULL) return s;
        p = next;
    }
}

static const char *pm_match(PM_STATE *ms, const char *s, const char *p)
{
    // 200 nested calls pass and the next one raises. The limit bounds the C stack, as each level
    // holds several C frames.
    if (++ms->depth > PM_MAX_DEPTH) luaL_error(ms->L, "pattern too complex");
    const char *res = pm_match_at(ms, s, p);
    ms->depth--;
    return res;
}

static void pm_init(PM_STATE *ms, lua_State *L, const char *s, size_t len)
{
    ms->src_init = s;
    ms->src_end = s + len;
    ms->L = L;
    ms->level = 0;
    ms->depth = 0;
    ms->steps = 0;
}

/* ---- captures */

static void pm_push_one(PM_STATE *ms, int i, const char *s, const char *e)
{
    // Without captures, index 0 stands for the whole match, so "%1" in a gsub replacement works
    // for a pattern that has none.
    if (i >= ms->level) {
        if (i != 0) luaL_error(ms->L, "invalid capture index");
        lua_pushlstring(ms->L, s, (size_t)(e - s)); /* the whole match */
        return;
    }
    ptrdiff_t l = ms->capture[i].len;
    if (l == PM_CAP_UNFINISHED) luaL_error(ms->L, "unfinished capture");
    if (l == PM_CAP_POSITION)
        lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    else
        lua_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
}

static int pm_push_captures(PM_STATE *ms, const char *s, const char *e)
{
    // With a NULL s, as pm_find_aux passes after the two positions, only real captures are pushed
    // and the count may be 0.
    int n = (ms->level == 0 && s != NULL) ? 1 : ms->level;
    luaL_checkstack(ms->L, n, "too many captures");
    for (int i = 0; i < n; i++) pm_push_one(ms, i, s, e);
    return n;
}

/* ---- the library functions */

static ptrdiff_t pm_relative(ptrdiff_t pos, size_t len)
{
    // Negative positions count from the end: with len 5, -1 gives 5 and -5 gives 1, while -9 gives
    // -3 and is raised to 0.
    if (pos < 0) pos += (ptrdiff_t)len + 1;
    return pos >= 0 ? pos : 0;
}

static const char *pm_plain_find(const char *s, size_t ls, const char *p, size_t lp)
{
    if (lp == 0) return s;
    if (lp > ls) return NULL;
    // last is the final place where p still fits: for ls 5 and lp 2 it is s + 3. It also bounds
    // memchr, so the memcmp below stays inside the subject.
    for (const char *last = s + (ls - lp); s <= last; s++) {
        const char *hit = (const char *)memchr(s, *p, (size_t)(last - s) + 1);
        if (hit == NULL) return NULL;
        if (memcmp(hit + 1, p + 1, lp - 1) == 0) return hit;
        s = hit;
    }
    return NULL;
}

static int pm_find_aux(lua_State *L, int find)
{
    size_t ls, lp;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    // From here init is an offset from 0, kept within 0 to ls; at ls an empty pattern can still
    // match.
    ptrdiff_t init = pm_relative(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init < 0)
        init = 0;
    else if ((size_t)init > ls)
        init = (ptrdiff_t)ls;
    if (find && (lua_toboolean(L, 4) || strpbrk(p, PM_SPECIALS) == NULL)) {
        const char *hit = pm_plain_find(s + init, ls - (size_t)init, p, lp);
        if (hit != NULL) {
            // Positions are 1-based and inclusive: a hit at offset 2 of a 3-byte text gives 3 and
            // 5.
            lua_pushinteger(L, hit - s + 1);
            lua_pushinteger(L, (lua_Integer)(hit - s + lp));
            return 2;
        }
    } else {
        PM_STATE ms;
        int anchor = (*p == '^');
        if (anchor) p++;
        const char *s1 = s + init;
        pm_init(&ms, L, s, ls);
        // Start positions run up to and including src_end, so an empty match at the end is found.
        // An anchored pattern gets one attempt, at init.
        do {
            ms.level = 0;
            ms.depth = 0;
            const char *e = pm_match(&ms, s1, p);
            if (e != NULL) {
                if (!find) return pm_push_captures(&ms, s1, e);
                lua_pushinteger(L, s1 - s + 1);
                // The exclusive end offset equals the 1-based inclusive end; an empty match at the
                // start gives 1 and 0.
                lua_pushinteger(L, e - s);
                return pm_push_captures(&ms, NULL, NULL) + 2;
            }
        } while (s1++ < ms.src_end && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

static int pm_find(lua_State *L)
{
    return pm_find_aux(L, 1);
}

static int pm_str_match(lua_State *L)
{
    return pm_find_aux(L, 0);
}

/* upvalues: the subject, the pattern, the position to go on from */
static int pm_gmatch_aux(lua_State *L)
{
    PM_STATE ms;
    size_t ls;
    const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char *p = lua_tostring(L, lua_upvalueindex(2));
    pm_init(&ms, L, s, ls);
    for (const char *src = s + (size_t)lua_tointeger(L, lua_upvalueindex(3)); src <= ms.src_end; src++) {
        ms.level = 0;
        ms.depth = 0;
        // A leading '^' is not taken off here, so it matches a literal '^' instead of anchoring.
        const char *e = pm_match(&ms, src, p);
        if (e != NULL) {
            lua_Integer next = e - s;
            // Without this the iterator would return the same empty match for ever. At the end of
            // the subject it puts the next start past src_end, which ends the iteration.
            if (e == src) next++; /* an empty match: go on one further */
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return pm_push_captures(&ms, src, e);
        }
    }
    return 0;
}

static int pm_gmatch(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    // Drops extra arguments, so the closure's three upvalues are exactly subject, pattern and
    // offset 0.
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, pm_gmatch_aux, 3);
    return 1;
}

static void pm_add_text(PM_STATE *ms, luaL_Buffer *b, const char *s, const char *e)
{
    size_t l;
    const char *news = lua_tolstring(ms->L, 3, &l);
    for (size_t i = 0; i < l; i++) {
        if (news[i] != PM_ESC) {
            luaL_addchar(b, news[i]);
            continue;
        }
        i++; /* the character after the escape */
        if (!isdigit(uc(news[i]))) {
            luaL_addchar(b, news[i]);
        } else if (news[i] == '0') {
            luaL_addlstring(b, s, (size_t)(e - s));
        } else {
            // '1' maps to index 0, so "%2" pushes the second capture; an index without a capture
            // raises an error, except for "%1".
            pm_push_one(ms, news[i] - '1', s, e);
            luaL_addvalue(b);
        }
    }
}

static void pm_add_value(PM_STATE *ms, luaL_Buffer *b, const char *s, const char *e)
{
    lua_State *L = ms->L;
    // The replacement is read at its fixed index 3, because the buffer may keep pieces of the
    // result on top of the stack.
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING: pm_add_text(ms, b, s, e); return;
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            int n = pm_push_captures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            // The table is looked up with the first capture, or with the whole match when there
            // are no captures.
            pm_push_one(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
    }
    if (!lua_toboolean(L, -1)) { /* nil or false: the match stays */
        lua_pop(L, 1);
        lua_pushlstring(L, s, (size_t)(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

static int pm_gsub(lua_State *L)
{
    size_t srcl;
    const char *src = luaL_checklstring(L, 1, &srcl);
    const char *p = luaL_checkstring(L, 2);
    int tr = lua_type(L, 3);
    // The default allows one match per byte and one at the end, the most that can occur: an empty
    // pattern matches "abc" four times.
    int max_s = luaL_optint(L, 4, (int)srcl + 1);
    int anchor = (*p == '^');
    if (anchor) p++;
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    PM_STATE ms;
    pm_init(&ms, L, src, srcl);
    int n = 0;
    while (n < max_s) {
        ms.level = 0;
        ms.depth = 0;
        const char *e = pm_match(&ms, src, p);
        if (e != NULL) {
            n++;
            pm_add_value(&ms, &b, src, e);
        }
        // A non-empty match moves src to its end; otherwise one character is copied, so the loop
        // advances. Replacing "" by "-" in "ab" gives "-a-b-" and 3.
        if (e != NULL && e > src)
            src = e;
        else if (src < ms.src_end)
            luaL_addchar(&b, *src++);
        else
            break;
        if (anchor) break;
    }
    // Copies what was not scanned, after the replacement limit or an anchored attempt ended the
    // loop early.
    luaL_addlstring(&b, src, (size_t)(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

void f_lua_open_patterns(lua_State *L)
{
    static const luaL_Reg fns[] = {
        {"find", pm_find}, {"match", pm_str_match}, {"gmatch", pm_gmatch}, {"gsub", pm_gsub}, {NULL, NULL}};
    // The string table must exist already, so f_lua_open_libs calls this after luaL_openlibs.
    // _f_keep_pristine runs later still and so records these functions as the library's own.
    lua_getglobal(L, "string");
    for (const luaL_Reg *f = fns; f->name != NULL; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_pop(L, 1);
}
