/* Error texts: the outside file "error_messages.txt" of "code!text" lines, loaded
 * at start, and the lookup of the text of an error code. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "catalog/catalog.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

#define ERROR_MESSAGES_LEN 1001     /* codes 0 to 1000 */
#define ERROR_MESSAGES_OBJECT_ID 3u /* "SMALL_OBJECT3", like the texts */

char **ERROR_MESSAGES_LIST = NULL;

/* a code is a decimal number from 0 to 1000; anything else is a broken file */
static int _f_error_code(const char *txt)
{
    // strtol would itself accept leading blanks and a sign, so this test is what refuses "-5", "
    // 5" and an empty text.
    if (txt[0] < '0' || txt[0] > '9') return -1;
    char *end;
    // strtol reports an overflow through errno and leaves it alone on success, so an old value
    // must be cleared first. The end pointer catches trailing characters: "12" gives 12, "12x"
    // gives -1.
    errno = 0;
    long code = strtol(txt, &end, 10);
    if (errno != 0 || *end != '\0' || code > ERROR_MESSAGES_LEN - 1) return -1;
    return (int)code;
}

static void _f_free_error_list(char **list)
{
    for (int i = 0; i < ERROR_MESSAGES_LEN; i++) f_low_free_string(list[i]);
    // The size must match the one f_load_error_messages allocated with.
    f_mem_free(ERROR_MESSAGES_OBJECT_ID, list, ERROR_MESSAGES_LEN * sizeof(char *));
}

// The list is filled through a local pointer, so lookups do not see a half-read file.
void f_load_error_messages(void)
{
    f_log("loading error messages", -1, QV_LOG_INIT, 8);
    MY_FILE mf;
    memset(&mf, 0, sizeof(mf));
    if (f_file_load(&mf, "error_messages.txt", '!', QV_YES) != QV_YES) f_error(QV_LOG_GLOBAL, 47392);
    char **list = (char **)f_mem_malloc(ERROR_MESSAGES_OBJECT_ID, ERROR_MESSAGES_LEN * sizeof(char *));
    // NULL marks a code without a text; f_get_error_message tests for it.
    memset(list, 0, ERROR_MESSAGES_LEN * sizeof(char *));
    while (mf.byte_pos < mf.len) {
        char *code_txt = f_file_get_val(&mf);
        if (code_txt[0] == '\0' && mf.val_pos == 0) continue; /* line ends before the first line */
        int code = _f_error_code(code_txt);
        /* a line needs a code, '!' and a text */
        if (code < 0 || mf.val_pos == 0) f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
        char *text = f_file_get_val(&mf);
        // When a code is repeated, the last line wins and the earlier text is released here.
        f_low_free_string(list[code]);
        list[code] = f_low_init_string(text);
    }
    f_mem_free_file(mf);
    if (ERROR_MESSAGES_LIST != NULL) _f_free_error_list(ERROR_MESSAGES_LIST);
    ERROR_MESSAGES_LIST = list;
    f_log("  -> done", -1, QV_LOG_INIT, 8);
}

void f_free_error_messages(void)
{
    if (ERROR_MESSAGES_LIST == NULL) return;
    char **list = ERROR_MESSAGES_LIST;
    // Cleared before the release, so a lookup starting from here on finds no list, and a second
    // call returns at once.
    ERROR_MESSAGES_LIST = NULL;
    _f_free_error_list(list);
}

// The text still belongs to the list, so the caller must not free it. A code of 1001 or more, or
// one without a text, gets the fallback.
const char *f_get_error_message(unsigned int pos)
{
    char **list = ERROR_MESSAGES_LIST;
    if (list == NULL) return "Error messages not loaded";
    if (pos < ERROR_MESSAGES_LEN && list[pos] != NULL) return list[pos];
    return "No error message";
}

void f_not_available(const char *entry_point, unsigned int *perr_code)
{
    f_log_s("not available in this build: %s", entry_point, QV_LOG_GLOBAL, 10);
    *perr_code = QV_ERR_NOT_AVAILABLE;
}

static void *_f_checked(void *block, size_t bytes)
{
    if (block == NULL) {
        char text[32];
        snprintf(text, sizeof text, "%zu", bytes);
        f_log_s("problem when trying to allocate %s", text, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    }
    return block;
}

void *f_malloc_ok(size_t size)
{
    // malloc(0) may return NULL, which _f_checked would take for exhausted memory, hence at least
    // one byte.
    return _f_checked(malloc(size > 0 ? size : 1), size);
}

void *f_calloc_ok(size_t count, size_t size)
{
    if (count == 0 || size == 0) count = size = 1;
    return _f_checked(calloc(count, size), count * size);
}
