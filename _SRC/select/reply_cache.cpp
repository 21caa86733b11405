/* The reply cache: a finished select (status 1) answers a later statement of
 * exactly the same text and driver version, asked as the same end user (or as
 * none), with its stored reply. The key is the 64-bit Pearson hash of the
 * text, and a hit also compares the text, so two texts whose keys collide
 * never share a reply. Also the drops that data
 * changes ask for, and the periodic clean of stale refresh-online copies. */
#include <atomic>
#include <cstring>

#include "select/select_int.h"

static char *_f_pearson_key(const char *SQL_ori)
{
    size_t len = strlen(SQL_ori);
    size_t hashed = len < 16 ? 16 : len;
    char *buf = (char *)calloc(hashed + 17, 1); /* the key is written over the text */
    memcpy(buf, SQL_ori, len);
    xPear16(buf, hashed);
    buf[16] = '\0';
    char *key = f_low_init_string(buf);
    free(buf);
    return key;
}

char *(*f_reply_cache_key)(const char *SQL_ori) = _f_pearson_key;

char *f_get_hash_from_SQL(CELL_ARRAY *, unsigned int, const char *SQL_ori)
{
    return f_reply_cache_key(SQL_ori != NULL ? SQL_ori : "");
}

SELECT *f_get_select_from_hash(const char *hash_value, const char *SQL_ori, const SQL_PARAM *p)
{
    const unsigned int iuser = f_end_user_ival(p->login_user);
    qv_mutex_guard lock(GLOBAL_SELECT);
    for (unsigned int i = 0; i < GLOBAL_SELECT_POS; i++) {
        SELECT *s = &GLOBAL_SELECT_LIST[i];
        if (s->status != QV_STATUS_VALID || s->has_export == QV_YES || s->is_internal == QV_YES) continue;
        if (s->hash_value == NULL || s->driver_version != p->driver_version) continue;
        /* a reply made for an end user goes to sessions of that end user only, as
         * the login stands now (it may have become one since); sessions of no
         * end user see alike and share their replies */
        if (s->login_iuser != iuser) continue;
        if (strcmp(s->hash_value, hash_value) != 0) continue;
        if (s->cache_text == NULL || strcmp(s->cache_text, SQL_ori) != 0) continue;
        s->sending_count++; /* the reply stays until this session has sent it */
        f_log("same select found at pos (using hash) : %s", (int)i, QV_LOG_GLOBAL, 10);
        return s;
    }
    return NULL;
}

void f_no_cache(struct select *psel)
{
    if (psel == NULL) return;
    qv_mutex_guard lock(GLOBAL_SELECT);
    if (psel->status != QV_STATUS_RELEASED) f_select_release_locked(psel);
}

static std::atomic<unsigned long> REPLY_CACHE_EPOCH{0};

unsigned long f_reply_cache_epoch(void)
{
    return REPLY_CACHE_EPOCH.load();
}

unsigned int f_select_cache_is_stale(struct select *psel)
{
    return psel->cache_epoch != REPLY_CACHE_EPOCH.load() ? QV_YES : QV_NO;
}

void f_drop_cache(VIEW *view, unsigned int a)
{
    REPLY_CACHE_EPOCH++;
    if (view != NULL && view != QV_NO_VIEW_OBJ) {
        VIEW *parent = f_get_parent_view_for_partition_view(view);
        if (parent != NULL && parent != view) f_drop_cache(parent, a);
        f_log_s("dropping cache for view %s", view->view_name, QV_LOG_GLOBAL, 10);
    } else {
        f_log("dropping cache", -1, QV_LOG_GLOBAL, 10);
    }
    {
        qv_mutex_guard lock(GLOBAL_SELECT);
        for (unsigned int i = 0; i < GLOBAL_SELECT_POS; i++) {
            SELECT *s = &GLOBAL_SELECT_LIST[i];
            if (s->status != QV_STATUS_VALID) continue;
            if (view != NULL && s->view_pos != (int)view->view_pos) continue;
            f_select_release_locked(s);
        }
    }
    /* where records of the pool that read a view; those of delete and loop read none */
    for (unsigned int i = 0; i < GLOBAL_WHERE_POS; i++) {
        WHERE *pw = &GLOBAL_WHERE_LIST[i];
        if (pw->status == QV_STATUS_RELEASED || pw->pview == NULL || pw->ptable_delete != NULL) continue;
        if (view == NULL || pw->pview == view) f_drop_where(pw);
    }
    f_log("cache dropped", -1, QV_LOG_GLOBAL, 10);
}

/* ---- periodic clean */

static int _f_previous(int n)
{
    return n <= 1 ? 5 : n - 1;
}

static void _f_clean_view(VIEW *view)
{
    int m = catalog_hooks.images_refresh_online_count(view, QV_NO);
    int r = catalog_hooks.refresh_online_count(view, QV_NO);
    if (m != r) {
        f_log_s("refresh online in progress for view: %s", view->view_name, QV_LOG_GLOBAL, 10);
        return;
    }
    for (int j = 1; j <= 5; j++) {
        if (j == m || j == r || j == _f_previous(m) || j == _f_previous(r)) continue;
        char name[32];
        snprintf(name, sizeof name, "_#refresh_online#_%05d", j);
        std::string copy_name = std::string(view->view_name) + name;
        VIEW *copy = f_get_view_by_name(copy_name.c_str());
        if (copy == NULL || f_select_reads_view(copy->view_pos) == QV_YES) continue;
        f_log("refresh_online_view found", -1, QV_LOG_GLOBAL, 10);
        f_drop_view(copy);
    }
}

void f_clean_periodic(void)
{
    if (SHUTDOWN_IN_PROGRESS == QV_YES) return;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_VIEW) continue;
        VIEW *view = &GLOBAL_VIEW_LIST[pos];
        if (view->status == QV_STATUS_VALID) _f_clean_view(view);
    }
}
