/* String helpers whose results live in accounted memory, the fill helpers of
 * plain arrays, and the 100 ms pauses every wait loop is made of. */
#include <errno.h>
#include <string.h>
#include <time.h>

#include "runtime/runtime.h"
#include "storage/storage.h"

/* "SMALL_OBJECT3": registered fourth at start-up, so its id is 3 whether or not the
 * registration has run yet (strings are made before it, by the parameter defaults) */
#define STRING_OBJECT_ID 3u

// Measures in a first pass and copies in a second, so a single allocation of the exact size is
// enough. NULL parts are skipped in both passes: "ab", NULL, "c" gives len 3, a block of 4 bytes
// and the text "abc".
static char *_f_low_join(const char *const *parts, int count)
{
    size_t len = 0;
    for (int i = 0; i < count; i++)
        if (parts[i] != NULL) len += strlen(parts[i]);
    char *str = (char *)f_mem_malloc(STRING_OBJECT_ID, len + 1);
    // The terminator is written first because the copy loop writes nothing when every part is
    // NULL; the result is then an empty string, not NULL.
    char *end = str;
    *end = '\0';
    for (int i = 0; i < count; i++)
        if (parts[i] != NULL) end = stpcpy(end, parts[i]);
    return str;
}

char *f_low_init_string(const char *str)
{
    // A NULL input stays NULL here, while the variants with several parts turn all-NULL input into
    // an allocated empty string.
    if (str == NULL) return NULL;
    return _f_low_join(&str, 1);
}

char *f_low_init_string3(const char *str1, const char *str2, const char *str3)
{
    const char *parts[] = {str1, str2, str3};
    return _f_low_join(parts, 3);
}

char *f_low_init_string5(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5)
{
    const char *parts[] = {str1, str2, str3, str4, str5};
    return _f_low_join(parts, 5);
}

char *f_low_init_string7(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7)
{
    const char *parts[] = {str1, str2, str3, str4, str5, str6, str7};
    return _f_low_join(parts, 7);
}

char *f_low_init_string8(const char *str1, const char *str2, const char *str3, const char *str4,
                         const char *str5, const char *str6, const char *str7, const char *str8)
{
    const char *parts[] = {str1, str2, str3, str4, str5, str6, str7, str8};
    return _f_low_join(parts, 8);
}

// Makes a text of exactly column_size characters, cut or padded with spaces on the right: "ab"
// with len 2 and column_size 5 becomes "ab" and three spaces in a block of 6 bytes. The source
// needs no terminator, since len alone bounds the copy.
char *f_low_format_string(const char *str, unsigned int len, unsigned int column_size)
{
    char *out = (char *)f_mem_malloc(STRING_OBJECT_ID, (size_t)column_size + 1);
    unsigned int kept = len < column_size ? len : column_size;
    memcpy(out, str, kept);
    memset(out + kept, ' ', column_size - kept);
    out[column_size] = '\0';
    return out;
}

// The size handed back is measured from the text itself, so it matches the allocation only while
// the string still has the length it was created with.
void f_low_free_string(char *str)
{
    if (str == NULL) return;
    f_mem_free(STRING_OBJECT_ID, str, strlen(str) + 1);
}

// Clearing the caller's pointer makes a second call harmless, because a NULL string is ignored.
void f_low_free_string_and_set_null(char **pstr)
{
    f_low_free_string(*pstr);
    *pstr = NULL;
}

// The caller provides the room in dest. The result is the new end of the text, not its start;
// passing it as dest of the next append avoids scanning the text again.
char *f_low_strcat(char *dest, const char *src)
{
    return stpcpy(dest + strlen(dest), src);
}

int f_low_index_of_char(const char *str, char **strs, int strs_len)
{
    for (int i = 0; i < strs_len; i++)
        if (strs[i] != NULL && strcmp(strs[i], str) == 0) return i;
    return -1;
}

/* Every piece before a comma is an item (an empty one occurs in every text), and
 * so is a non-empty piece after the last comma. */
unsigned int f_low_index_of_w_comma(const char *str, const char *str_w_comm)
{
    size_t len = strlen(str_w_comm);
    // The list is cut up in a private copy, since each comma is overwritten with a terminator.
    // With "ab,cd" and the text "xcdy", "ab" is not found, then "cd" is and the loop stops.
    char *work = (char *)f_malloc_ok(len + 1);
    memcpy(work, str_w_comm, len + 1);
    unsigned int found = QV_NO;
    for (char *item = work; *item != '\0' && found == QV_NO;) {
        char *comma = strchr(item, ',');
        if (comma != NULL) *comma = '\0';
        if (strstr(str, item) != NULL) found = QV_YES;
        item = comma != NULL ? comma + 1 : item + strlen(item);
    }
    free(work);
    return found;
}

void f_set_null(void **arr, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++) arr[i] = NULL;
}

void f_set_def(int *arr, unsigned int len, int def)
{
    for (unsigned int i = 0; i < len; i++) arr[i] = def;
}

// A row that already exists keeps its values, so this can be called before each use of a row and
// only the first call allocates.
void f_memset_zero_float(double **arr2d, unsigned int pos_arr2d, unsigned int init_len)
{
    if (arr2d[pos_arr2d] != NULL) return;
    double *line = (double *)f_malloc_ok((size_t)init_len * sizeof(double));
    for (unsigned int i = 0; i < init_len; i++) line[i] = 0;
    arr2d[pos_arr2d] = line;
}

void f_memset_no_char(char **arr2d, unsigned int pos_arr2d, unsigned int init_len)
{
    if (arr2d[pos_arr2d] != NULL) return;
    char *line = (char *)f_malloc_ok(init_len);
    memset(line, no, init_len);
    arr2d[pos_arr2d] = line;
}

void f_memset_null_ival(unsigned int **arr2d, unsigned int pos_arr2d, unsigned int init_len)
{
    if (arr2d[pos_arr2d] != NULL) return;
    unsigned int *line = (unsigned int *)f_malloc_ok((size_t)init_len * sizeof(unsigned int));
    // Filled element by element, as memset could only repeat a single byte.
    for (unsigned int i = 0; i < init_len; i++) line[i] = IVAL_NULL;
    arr2d[pos_arr2d] = line;
}

void f_sleep(void)
{
    struct timespec pause = {0, 100 * 1000 * 1000};
    // An interrupted nanosleep stores the time left in pause, so the retry sleeps only the
    // remainder and signals do not stretch the 100 ms.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

void f_pause(unsigned int count)
{
    for (unsigned int i = 0; i < count; i++) f_sleep();
}

/* ---- character and word helpers */

char double_quote_symbol = 2;

// Only the ASCII letters change, whatever the locale; bytes outside A to Z come back as they are.
char f_char_lowercase(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
}

void f_string_lowercase(char *s)
{
    for (; *s; s++) *s = f_char_lowercase(*s);
}

void f_string_uppercase(char *s)
{
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z') *s = (char)(*s - ('a' - 'A'));
}

unsigned int f_is_space_char(char c)
{
    return (c == '\t' || c == '\n' || c == '\r' || c == ' ') ? QV_YES : QV_NO;
}

unsigned int f_is_digit(char c)
{
    return (c >= '0' && c <= '9') ? QV_YES : QV_NO;
}

// Strips at most one quote from each end, each tested on its own, so a text quoted on one side
// loses just that one.
void f_remove_quotes_string(char *s)
{
    if (s == NULL || s[0] == 0) return;
    size_t len = strlen(s);
    // Shortening len here keeps the move below in step: 'ab' in quotes goes from 4 to 3, and 3
    // bytes are moved, "ab" and its terminator. A lone quote becomes empty, so the test on the
    // first character then fails.
    if (s[len - 1] == '\'') s[--len] = 0;
    if (s[0] == '\'') memmove(s, s + 1, len); /* moves the terminator too */
}
