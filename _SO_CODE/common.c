/* Custom-function kit: helpers shared with customers' custom-function libraries. */
#include <stdlib.h>
#include <string.h>

#include "common.h"

/* the server's record in the server, the library's own copy in a library */
UTILITY *U = 0;

int qv_lib_version(void)
{
    return QV_LIB_VERSION;
}

/* number of pieces: separators outside single quotes (when they count) plus one */
static int qv_count_pieces(const char *str, char split_char, int manage_quote)
{
    int count = 1, in_quote = 0;
    for (const char *c = str; *c; c++) {
        if (manage_quote && *c == '\'')
            in_quote = !in_quote;
        else if (*c == split_char && !in_quote)
            count++;
    }
    return count;
}

static char *qv_piece(const char *start, size_t len)
{
    char *piece = (char *)malloc(len + 1);
    if (piece == 0) return 0;
    memcpy(piece, start, len);
    piece[len] = '\0';
    return piece;
}

/* The caller owns the list and its pieces and releases both with qv_free_1d. Quotes stay in the
   text: a,'b,c' split at the comma gives 2 pieces with 'y' and 3 with 'n'. Neighbouring separators
   give an empty piece, so a,,b makes 3. */
char **qv_split_string(const char *str, char split_char, int *plen, char manage_quote_yn)
{
    *plen = 0;
    if (str == 0 || *str == '\0') return 0;
    int manage_quote = manage_quote_yn == 'y';
    int count = qv_count_pieces(str, split_char, manage_quote);
    /* The spare zeroed slot leaves a NULL after the last piece. The count follows the same quote
       rule as the loop below, so n cannot pass it. */
    char **pieces = (char **)calloc((size_t)count + 1, sizeof(char *));
    if (pieces == 0) return 0;
    const char *start = str;
    int in_quote = 0, n = 0;
    for (const char *c = str;; c++) {
        if (*c != '\0' && manage_quote && *c == '\'') {
            in_quote = !in_quote;
            continue;
        }
        /* The end of the text closes the last piece even when a quote is still open. */
        if (*c != '\0' && (*c != split_char || in_quote)) continue;
        pieces[n] = qv_piece(start, (size_t)(c - start));
        if (pieces[n] == 0) {
            /* Only the n pieces already made are released, and *plen is still 0. */
            qv_free_1d(pieces, n);
            return 0;
        }
        n++;
        if (*c == '\0') break;
        start = c + 1;
    }
    *plen = n;
    return pieces;
}

void qv_free_1d(char **arr, int len)
{
    if (arr == 0) return;
    for (int i = 0; i < len; i++) free(arr[i]);
    free(arr);
}
