/* Tokenizer: the doubled-quote marker pass, the splitting of a statement into
 * its lower-cased words, the reserved words, and the small word and quote
 * helpers the rest of the server uses. */
#include <string>

#include "entry/entry.h"
#include "storage/storage.h"

CELL_ARRAY *pKEY_WORDS = NULL;

static const char *const KEY_WORDS[] = {"create", "all",      "permissions", "turbo", "having",
                                        "rules",  "callback", "cb",          "|",     "cb_buffer",
                                        "cb_c",   "rownum",   "export",      "group"};

static bool is_quote(char c)
{
    return c == '\'' || c == '`';
}

/* reloads the unquoted text so the packed symbols follow it */
void f_remove_quotes(CELL *cell)
{
    if (cell == NULL || cell->str == NULL || cell->str[0] == 0) return;
    std::string text(cell->str);
    f_remove_quotes_string(text.data());
    f_cell_array_get_o_from_str(cell, text.c_str(), (unsigned int)strlen(text.c_str()));
}

void f_replace_quote(char *SQL)
{
    size_t len = strlen(SQL), out = 0;
    for (size_t i = 0; i < len; i++) {
        /* a pair whose second quote ends the text stays two quotes */
        if (SQL[i] == '\'' && i + 2 < len && SQL[i + 1] == '\'') {
            SQL[out++] = double_quote_symbol;
            i++;
        } else {
            SQL[out++] = SQL[i];
        }
    }
    SQL[out] = 0;
}

/* first pass, in place: blanks for line breaks, refusal of control bytes, lower case outside
 * quotes; returns 0, or the error code with the text cut after the bad byte */
static unsigned int _f_first_pass(char *str, char *popen_quote)
{
    char quote = 0;
    for (size_t i = 0; str[i]; i++) {
        unsigned char c = (unsigned char)str[i];
        if (c == '\t' || c == '\n' || c == '\r') {
            str[i] = ' ';
            continue;
        }
        if (c <= 31 && str[i] != double_quote_symbol) {
            str[i + 1] = 0;
            char byte_text[2] = {(char)c, 0};
            f_log_s("caracter not allowed : %s", str, QV_LOG_GLOBAL, 10);
            f_log("ascii code : %s.", c, QV_LOG_GLOBAL, 10);
            f_log_s("ascii code : %s.", byte_text, QV_LOG_GLOBAL, 10);
            return 2;
        }
        if (quote != 0) {
            if (str[i] == quote) quote = 0;
        } else if (is_quote(str[i])) {
            quote = str[i];
        } else {
            str[i] = f_char_lowercase(str[i]);
        }
    }
    *popen_quote = quote;
    return 0;
}

static bool is_operator_char(char c)
{
    return c != 0 && strchr(",;()<>=+-/*|", c) != NULL;
}

static bool is_two_char_operator(const char *s)
{
    return s[1] == '=' && (s[0] == '<' || s[0] == '>' || s[0] == '=' || s[0] == '~');
}

/* second pass: operators set apart by blanks outside quoted parts */
static std::string _f_space_operators(const char *src)
{
    std::string out;
    out.reserve(strlen(src) * 3 + 1);
    char quote = 0;
    for (size_t i = 0; src[i]; i++) {
        char c = src[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            out += c;
        } else if (is_quote(c)) {
            quote = c;
            out += c;
        } else if (is_two_char_operator(src + i)) {
            out += ' ';
            out += c;
            out += src[++i];
            out += ' ';
        } else if (is_operator_char(c) || (c == '.' && !(i > 0 && f_is_digit(src[i - 1]) == QV_YES &&
                                                         f_is_digit(src[i + 1]) == QV_YES))) {
            out += ' ';
            out += c;
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

/* the words: cut at blanks outside quoted parts, markers back to single quotes */
static int _f_store_words(const char *text, CELL_ARRAY *words)
{
    std::string word;
    int count = 0;
    char quote = 0;
    for (size_t i = 0;; i++) {
        char c = text[i];
        if (c == 0 || (c == ' ' && quote == 0)) {
            if (!word.empty()) {
                f_cell_array_put_string(words, (unsigned int)count++, word.c_str());
                word.clear();
            }
            if (c == 0) return count;
            continue;
        }
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (is_quote(c)) {
            quote = c;
        }
        word += c == double_quote_symbol ? '\'' : c;
    }
}

CELL_ARRAY *f_lowercase(char *str, unsigned int *perr_code)
{
    std::string spaced;
    const char *text = str;
    if (str[0] == '$') {
        str[0] = ' ';
    } else {
        char open_quote = 0;
        unsigned int err = _f_first_pass(str, &open_quote);
        if (err == 0 && open_quote != 0) err = QV_ERR_QUOTE_OPEN;
        if (err != 0) {
            *perr_code = err;
            return NULL;
        }
        spaced = _f_space_operators(str);
        text = spaced.c_str();
    }
    CELL_ARRAY *words = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    if (_f_store_words(text, words) == 0) {
        f_cell_array_drop(words);
        *perr_code = QV_ERR_EMPTY_STATEMENT;
        return NULL;
    }
    return words;
}

char *f_get_next_word(char *str, int *plast_position, unsigned int *perr_code)
{
    int i = *plast_position;
    char *word = str + i;
    char quote = 0;
    for (; str[i] != 0 && (quote != 0 || str[i] != ' '); i++) {
        if (quote != 0) {
            if (str[i] == quote) quote = 0;
        } else if (is_quote(str[i])) {
            quote = str[i];
        }
    }
    if (str[i] == ' ') {
        str[i++] = 0;
        while (str[i] == ' ') i++;
    }
    *plast_position = i;
    return word;
}

void f_init_key_words(void)
{
    pKEY_WORDS = f_cell_array_init_tmp_small(NULL, "sys#keyword", "CHAR_ONLY;", QV_YES);
    unsigned int line = 0;
    for (const char *w : KEY_WORDS) f_cell_array_put_string(pKEY_WORDS, line++, w);
}

unsigned int f_is_keyword(const char *SQL_WORD)
{
    for (const char *w : KEY_WORDS)
        if (strcmp(SQL_WORD, w) == 0) return QV_YES;
    return QV_NO;
}

/* the kit's splitter without quote handling; plain heap memory */
char **f_low_split_string(const char *str, char split_char, int *plen)
{
    char **ret = qv_split_string(str, split_char, plen, 'n');
    if (ret == NULL && str != NULL && str[0] != 0)
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY); /* out of memory */
    return ret;
}

void f_low_split_string_free(char **ret, int len)
{
    qv_free_1d(ret, len);
}
