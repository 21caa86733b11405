/* The formula state a thread keeps between formulas. Making a state (standard
 * libraries, the reply script loaded and run) costs far more than running a
 * small formula, and a select runs several. A client's formula that can change
 * nothing in its state runs in the state its thread kept from the previous
 * one, in a new sandbox, so it sees exactly what a new state would show it:
 * the formula is only names read, numbers, texts, operators and calls of the
 * side-effect-free library functions below; every name it reads holds no
 * table or function; those functions and the string metatable are still the
 * libraries' own after the script ran; the script file is the one the state
 * loaded. Any other formula gets a new state of its own. */
#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include <lua.hpp>

#include "entry/entry.h"

#define FS_SCRIPT "./_FUNCTIONS/quelvanix.lua"
#define FS_NAMES_MAX 32

/* the library functions a kept formula may call: base functions under "" */
static const char *const FS_PURE[][2] = {
    {"", "tonumber"},   {"", "tostring"},   {"", "type"},        {"math", "abs"},     {"math", "ceil"},
    {"math", "floor"},  {"math", "max"},    {"math", "min"},     {"math", "sqrt"},    {"math", "fmod"},
    {"math", "pow"},    {"math", "exp"},    {"math", "log"},     {"math", "log10"},   {"string", "len"},
    {"string", "sub"},  {"string", "upper"}, {"string", "lower"}, {"string", "byte"}, {"string", "char"},
    {"string", "rep"},  {"string", "find"}, {"string", "match"}, {"string", "format"}, {"string", "reverse"},
    {"string", "gsub"},
};

/* registry key of the libraries' own values, taken before the script ran */
static char FS_PRISTINE_KEY;

typedef struct fs_name {
    const char *start;
    size_t len;
    int pure; /* index in FS_PURE of a call, -1 for a name read */
} FS_NAME;

typedef struct fs_kept {
    lua_State *L;
    struct stat script; /* the script file the state loaded */
    unsigned int busy;  /* QV_YES while a formula runs in it */
    ~fs_kept() { f_lua_close(L); }
} FS_KEPT;

static thread_local FS_KEPT _fs_kept = {NULL, {}, QV_NO};

/* ---- the formula text */

static const char *_f_skip_space(const char *s)
{
    while (isspace((unsigned char)*s)) s++;
    return s;
}

static bool _f_is_word(const char *s, size_t len, const char *word)
{
    return strlen(word) == len && strncmp(s, word, len) == 0;
}

static bool _f_is_operator_keyword(const char *s, size_t len)
{
    return _f_is_word(s, len, "and") || _f_is_word(s, len, "or") || _f_is_word(s, len, "not") ||
           _f_is_word(s, len, "nil") || _f_is_word(s, len, "true") || _f_is_word(s, len, "false");
}

static bool _f_is_keyword(const char *s, size_t len)
{
    static const char *const others[] = {"break", "do",   "else",  "elseif", "end",  "for",   "function",
                                         "if",    "in",   "local", "repeat", "then", "until", "while",
                                         "return", NULL};
    for (const char *const *k = others; *k != NULL; k++)
        if (_f_is_word(s, len, *k)) return true;
    return false;
}

static size_t _f_name_len(const char *s)
{
    size_t n = 0;
    while (isalnum((unsigned char)s[n]) || s[n] == '_') n++;
    return n;
}

/* the FS_PURE entry of lib.fn, -1 for none */
static int _f_pure_index(const char *lib, size_t lib_len, const char *fn, size_t fn_len)
{
    for (size_t i = 0; i < sizeof FS_PURE / sizeof FS_PURE[0]; i++)
        if (_f_is_word(lib, lib_len, FS_PURE[i][0]) && _f_is_word(fn, fn_len, FS_PURE[i][1])) return (int)i;
    return -1;
}

/* a quoted text without long brackets; the end past its closing quote, NULL when unclosed */
static const char *_f_skip_text(const char *s)
{
    char quote = *s++;
    while (*s != '\0' && *s != quote && *s != '\n') s += *s == '\\' && s[1] != '\0' ? 2 : 1;
    return *s == quote ? s + 1 : NULL;
}

static const char *_f_skip_number(const char *s)
{
    while (isalnum((unsigned char)*s) || *s == '.' ||
           ((*s == '+' || *s == '-') && (s[-1] == 'e' || s[-1] == 'E')))
        s++;
    return s;
}

/* the end of an operator of a pure expression at s, NULL for another sign */
static const char *_f_skip_operator(const char *s)
{
    static const char *const two[] = {"==", "~=", "<=", ">=", "..", NULL};
    for (const char *const *t = two; *t != NULL; t++)
        if (strncmp(s, *t, 2) == 0) return s + 2;
    if (*s == '=' || *s == '~' || *s == '.') return NULL;
    return strchr("+-*/%^#<>(),", *s) != NULL ? s + 1 : NULL;
}

/* a name, a call of a pure function (lib.fn or a base function) or a part of
 * another form; the end past it, NULL for a form a kept formula may not have */
static const char *_f_scan_name(const char *s, FS_NAME *names, unsigned int *count)
{
    size_t len = _f_name_len(s);
    if (_f_is_operator_keyword(s, len)) return s + len;
    if (_f_is_keyword(s, len)) return NULL;
    const char *after = _f_skip_space(s + len);
    int pure = -1;
    const char *end = s + len;
    if (*after == '.' && after[1] != '.') {
        const char *fn = _f_skip_space(after + 1);
        size_t fn_len = _f_name_len(fn);
        pure = _f_pure_index(s, len, fn, fn_len);
        end = fn + fn_len;
        after = _f_skip_space(end);
        if (pure < 0 || *after != '(') return NULL;
    } else if (*after == '(') {
        pure = _f_pure_index("", 0, s, len);
        if (pure < 0) return NULL;
    } else if (*after == ':' || *after == '[' || *after == '{' || *after == '"' || *after == '\'') {
        return NULL;
    }
    if (*count == FS_NAMES_MAX) return NULL;
    names[(*count)++] = {s, len, pure};
    return end;
}

/* "return" and a pure expression: its names in names; false for another formula */
static bool _f_scan(const char *exp, FS_NAME *names, unsigned int *count)
{
    *count = 0;
    const char *s = _f_skip_space(exp);
    if (strncmp(s, "return", 6) != 0 || _f_name_len(s) != 6) return false;
    s += 6;
    while (*(s = _f_skip_space(s)) != '\0') {
        if (isalpha((unsigned char)*s) || *s == '_')
            s = _f_scan_name(s, names, count);
        else if (*s == '"' || *s == '\'')
            s = _f_skip_text(s);
        else if (isdigit((unsigned char)*s) || (*s == '.' && isdigit((unsigned char)s[1])))
            s = _f_skip_number(s);
        else if (*s == '-' && s[1] == '-')
            return false; /* a comment may hold a long bracket */
        else
            s = _f_skip_operator(s);
        if (s == NULL) return false;
    }
    return true;
}

/* ---- the state */

/* the registry's copy of the libraries' own values: base functions by name,
 * lib tables under their name, lib functions under "lib.fn", the string
 * metatable under "" */
static void _f_keep_pristine(lua_State *L)
{
    lua_pushlightuserdata(L, &FS_PRISTINE_KEY);
    lua_newtable(L);
    for (size_t i = 0; i < sizeof FS_PURE / sizeof FS_PURE[0]; i++) {
        const char *lib = FS_PURE[i][0], *fn = FS_PURE[i][1];
        if (*lib == '\0') {
            lua_getglobal(L, fn);
            lua_setfield(L, -2, fn);
            continue;
        }
        lua_getglobal(L, lib);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, lib);
        lua_getfield(L, -1, fn);
        lua_pushfstring(L, "%s.%s", lib, fn);
        lua_insert(L, -2);
        lua_settable(L, -4);
        lua_pop(L, 1);
    }
    lua_pushliteral(L, "");
    lua_getmetatable(L, -1);
    lua_setfield(L, -3, "");
    lua_pop(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

/* a new formula state with the script loaded; NULL when it does not load (the
 * caller's own new state then meets and logs the same failure) */
static lua_State *_f_new_state(void)
{
    lua_State *L = f_lua_budget_state();
    if (L == NULL) return NULL;
    f_lua_open_libs(L);
    _f_keep_pristine(L);
    if (f_lua_load_script(L, FS_SCRIPT) == 0 && lua_pcall(L, 0, 0, 0) == 0) return L;
    f_lua_close(L);
    return NULL;
}

/* the value under key in the table at index t is rawequal to the value on top; pops it */
static bool _f_is_pristine(lua_State *L, int t, const char *key)
{
    lua_getfield(L, t, key);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

/* the string metatable is the library's own, with its __index alone */
static bool _f_string_meta_pristine(lua_State *L, int pristine)
{
    lua_pushliteral(L, "");
    if (!lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_replace(L, -2);
    lua_pushvalue(L, -1);
    if (!_f_is_pristine(L, pristine, "")) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushnil(L);
    int keys = 0;
    bool only_index = true;
    while (lua_next(L, -2) != 0) {
        keys++;
        only_index = only_index && lua_type(L, -2) == LUA_TSTRING && strcmp(lua_tostring(L, -2), "__index") == 0;
        lua_pop(L, 1);
    }
    lua_getfield(L, -1, "__index");
    lua_getfield(L, pristine, "string");
    bool same = only_index && keys == 1 && lua_rawequal(L, -1, -2);
    lua_pop(L, 3);
    return same;
}

/* what the formula reads and calls in L is what a new state would give it */
static bool _f_names_pristine(lua_State *L, const FS_NAME *names, unsigned int count)
{
    int top = lua_gettop(L);
    lua_pushlightuserdata(L, &FS_PRISTINE_KEY);
    lua_rawget(L, LUA_REGISTRYINDEX);
    int pristine = lua_gettop(L);
    bool ok = _f_string_meta_pristine(L, pristine);
    for (unsigned int i = 0; ok && i < count; i++) {
        lua_pushlstring(L, names[i].start, names[i].len);
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (names[i].pure < 0) {
            int t = lua_type(L, -1);
            ok = t == LUA_TNIL || t == LUA_TBOOLEAN || t == LUA_TNUMBER || t == LUA_TSTRING;
            lua_pop(L, 1);
            continue;
        }
        const char *lib = FS_PURE[names[i].pure][0], *fn = FS_PURE[names[i].pure][1];
        if (*lib == '\0') {
            ok = _f_is_pristine(L, pristine, fn);
            continue;
        }
        lua_pushvalue(L, -1);
        ok = _f_is_pristine(L, pristine, lib) && lua_istable(L, -1);
        if (ok) {
            lua_getfield(L, -1, fn);
            char key[64];
            snprintf(key, sizeof key, "%s.%s", lib, fn);
            ok = _f_is_pristine(L, pristine, key);
        }
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return ok;
}

lua_State *f_lua_formula_state_take(const char *exp)
{
    FS_NAME names[FS_NAMES_MAX];
    unsigned int count = 0;
    FS_KEPT *k = &_fs_kept;
    if (k->busy == QV_YES || exp == NULL || !_f_scan(exp, names, &count)) return NULL;
    struct stat now;
    if (stat(FS_SCRIPT, &now) != 0) return NULL;
    if (k->L != NULL && !f_lua_same_file(&now, &k->script)) {
        f_lua_close(k->L);
        k->L = NULL;
    }
    if (k->L == NULL) {
        k->L = _f_new_state();
        if (k->L == NULL) return NULL;
        k->script = now;
    }
    if (!_f_names_pristine(k->L, names, count)) return NULL;
    f_lua_sandbox_reset(k->L);
    f_lua_budget_rebase(k->L);
    k->busy = QV_YES;
    return k->L;
}

void f_lua_formula_state_give(lua_State *L)
{
    FS_KEPT *k = &_fs_kept;
    QV_ASSERT(L == k->L && k->busy == QV_YES);
    k->busy = QV_NO;
    lua_settop(L, 0);
    if (f_lua_budget_spent(L) == 0) return;
    /* a spent budget keeps raising in the state: it goes */
    f_lua_close(L);
    k->L = NULL;
}
