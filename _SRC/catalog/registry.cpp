/* Object registry: the one position space shared by col_types, tables, views,
 * joins, relation matrices and turbos, with lookup and creation by name. */
#include <sys/mman.h>

#include "catalog/catalog_int.h"

// Gives every catalog object a position that indexes both the type list and the record list of its
// kind, so the type at a position tells which list holds its record. Creation and lookup by name
// scan the positions under GLOBAL_OBJECT_MUTEX, while the cat_*_at functions read without it and
// rely on the order in which type, counter and status are stored. A new record starts as
// QV_STATUS_RUNNING and its creator makes it valid through cat_set_status once it is filled. A
// dropped one is marked by its status, and later scans free its position and reuse it. The lists
// must be mapped by f_init_object_lists before any other call.
VIEW *QV_NO_VIEW_OBJ = NULL;

std::atomic<unsigned int> *GLOBAL_OBJECT_TYPE_LIST = NULL;
COL_TYPE *GLOBAL_COL_TYPE_LIST = NULL;
TABLE *GLOBAL_TABLE_LIST = NULL;
VIEW *GLOBAL_VIEW_LIST = NULL;
JOIN *GLOBAL_JOIN_LIST = NULL;
REL_MATRIX *GLOBAL_REL_MATRIX_LIST = NULL;
TURBO *GLOBAL_TURBO_LIST = NULL;
// One past the highest position in use: scans and the cat_*_at functions go no further.
std::atomic<unsigned int> GLOBAL_OBJECT_POS{0};
pthread_mutex_t GLOBAL_OBJECT_MUTEX = PTHREAD_MUTEX_INITIALIZER;

// The old and new lists run in parallel: entry i of one is the partner of entry i of the other, so
// both must be filled in step.
ARRAY *OLD_ALTERED_TABLE_POS_LIST = NULL;
ARRAY *NEW_ALTERED_TABLE_POS_LIST = NULL;
ARRAY *OLD_ALTERED_VIEW_POS_LIST = NULL;
ARRAY *NEW_ALTERED_VIEW_POS_LIST = NULL;

/* anonymous zero pages: a list costs memory only where positions are used */
static void *list_map(size_t size)
{
    void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not NULL.
    if (p == MAP_FAILED) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
    return p;
}

template <typename T> static void list_alloc(T *&list)
{
    list = (T *)list_map(sizeof(T) * GLOBAL_OBJECT_LIST_LEN);
}

template <typename T> static void list_free(T *&list)
{
    // The length must be the one list_alloc mapped. With the pointer reset to NULL, a second call
    // does nothing.
    if (list) munmap(list, sizeof(T) * GLOBAL_OBJECT_LIST_LEN);
    list = NULL;
}

void f_init_object_lists(void)
{
    list_alloc(GLOBAL_OBJECT_TYPE_LIST);
    list_alloc(GLOBAL_COL_TYPE_LIST);
    list_alloc(GLOBAL_TABLE_LIST);
    list_alloc(GLOBAL_VIEW_LIST);
    list_alloc(GLOBAL_JOIN_LIST);
    list_alloc(GLOBAL_REL_MATRIX_LIST);
    list_alloc(GLOBAL_TURBO_LIST);
    GLOBAL_OBJECT_POS = 0;
}

// Unmaps the lists alone: names, arrays and other memory that the records point to are not
// released here.
void f_free_object_lists(void)
{
    list_free(GLOBAL_OBJECT_TYPE_LIST);
    list_free(GLOBAL_COL_TYPE_LIST);
    list_free(GLOBAL_TABLE_LIST);
    list_free(GLOBAL_VIEW_LIST);
    list_free(GLOBAL_JOIN_LIST);
    list_free(GLOBAL_REL_MATRIX_LIST);
    list_free(GLOBAL_TURBO_LIST);
    GLOBAL_OBJECT_POS = 0;
}

/* the status and the name slot of the record at a position, by kind */
static unsigned int *record_status(unsigned int kind, unsigned int pos, char ***pname)
{
    // A kind without a case is treated as a turbo, so callers must rule out OBJ_FREE first. A new
    // kind needs a case here, in record_at and in record_size.
    switch (kind) {
        case OBJ_COL_TYPE:
            *pname = &GLOBAL_COL_TYPE_LIST[pos].col_type_name;
            return &GLOBAL_COL_TYPE_LIST[pos].status;
        case OBJ_TABLE:
            *pname = &GLOBAL_TABLE_LIST[pos].table_name;
            return &GLOBAL_TABLE_LIST[pos].status;
        case OBJ_VIEW:
            *pname = &GLOBAL_VIEW_LIST[pos].view_name;
            return &GLOBAL_VIEW_LIST[pos].status;
        case OBJ_JOIN:
            *pname = &GLOBAL_JOIN_LIST[pos].join_name;
            return &GLOBAL_JOIN_LIST[pos].status;
        case OBJ_REL_MATRIX:
            *pname = &GLOBAL_REL_MATRIX_LIST[pos].rel_matrix_name;
            return &GLOBAL_REL_MATRIX_LIST[pos].status;
        default:
            *pname = &GLOBAL_TURBO_LIST[pos].turbo_name;
            return &GLOBAL_TURBO_LIST[pos].status;
    }
}

static void *record_at(unsigned int kind, unsigned int pos)
{
    switch (kind) {
        case OBJ_COL_TYPE:
            return &GLOBAL_COL_TYPE_LIST[pos];
        case OBJ_TABLE:
            return &GLOBAL_TABLE_LIST[pos];
        case OBJ_VIEW:
            return &GLOBAL_VIEW_LIST[pos];
        case OBJ_JOIN:
            return &GLOBAL_JOIN_LIST[pos];
        case OBJ_REL_MATRIX:
            return &GLOBAL_REL_MATRIX_LIST[pos];
        default:
            return &GLOBAL_TURBO_LIST[pos];
    }
}

static size_t record_size(unsigned int kind)
{
    switch (kind) {
        case OBJ_COL_TYPE:
            return sizeof(COL_TYPE);
        case OBJ_TABLE:
            return sizeof(TABLE);
        case OBJ_VIEW:
            return sizeof(VIEW);
        case OBJ_JOIN:
            return sizeof(JOIN);
        case OBJ_REL_MATRIX:
            return sizeof(REL_MATRIX);
        default:
            return sizeof(TURBO);
    }
}

/* zeroes a record but its status, which readers without the lock load atomically */
static void clear_record(unsigned int kind, unsigned int pos, unsigned int *pstatus)
{
    // The two memsets leave out the four status bytes: with the status at offset 8 of a 100-byte
    // record, bytes 0 to 7 and 12 to 99 are zeroed.
    char *rec = (char *)record_at(kind, pos), *after = (char *)(pstatus + 1);
    memset(rec, 0, (size_t)((char *)pstatus - rec));
    memset(after, 0, record_size(kind) - (size_t)(after - rec));
    // Stored last with release order, so a reader that sees this status also sees the zeroed
    // fields.
    __atomic_store_n(pstatus, QV_STATUS_RUNNING, __ATOMIC_RELEASE);
}

/* under the mutex: hands out a position for a new object of a kind, its record
 * cleared and named; a new position is published after its record is ready */
static unsigned int take_position(unsigned int kind, int first_free, const char *name)
{
    unsigned int pos;
    if (first_free >= 0) {
        pos = (unsigned int)first_free;
        f_log("object position user (recycle) : %s", (int)pos, QV_LOG_NEW_OBJECT, 10);
    } else {
        pos = GLOBAL_OBJECT_POS.load();
        if (pos >= GLOBAL_OBJECT_LIST_LEN) f_error(QV_LOG_NEW_OBJECT, QV_ERR_INTERNAL);
    }
    f_log("return : %s #10", (int)pos, QV_LOG_NEW_OBJECT, 5);
    char **pname;
    unsigned int *pstatus = record_status(kind, pos, &pname);
    // Clearing wipes the name slot too, so the name is copied in afterwards.
    clear_record(kind, pos, pstatus);
    *pname = cat_strdup(name);
    if (kind == OBJ_VIEW) f_init_view_members(&GLOBAL_VIEW_LIST[pos]);
    // For a recycled position this store publishes the object, since the counter already covers
    // it; the record must be ready by now.
    GLOBAL_OBJECT_TYPE_LIST[pos] = kind;
    // Raised last, so that unlocked readers cannot reach a new position before its record and type
    // are set.
    if (first_free < 0) GLOBAL_OBJECT_POS = pos + 1;
    return pos;
}

// One scan finds the name, remembers the first free position and cleans up after dropped objects.
// With create_new_unique set to QV_YES a match is an error, otherwise a missing match is. On error
// it returns NULL, sets *perr_code and leaves *pobject_pos alone; on success *perr_code is not
// written.
void *f_get_object2(const char *name, unsigned int kind, unsigned int create_new_unique,
                    unsigned int *pobject_pos, unsigned int *perr_code, unsigned int status)
{
    if (kind < OBJ_COL_TYPE || kind > OBJ_TURBO) f_error(QV_LOG_NEW_OBJECT, QV_ERR_NAME_EXISTS);
    f_log_s("f_get_object , name : %s #00", name, QV_LOG_NEW_OBJECT, 5);
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    int first_free = -1, found = -1;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        unsigned int k = GLOBAL_OBJECT_TYPE_LIST[pos];
        if (k == OBJ_FREE) {
            if (first_free < 0) first_free = (int)pos;
            continue;
        }
        char **rec_name;
        unsigned int *pstatus = record_status(k, pos, &rec_name);
        // A dropped object's position is marked free here but not offered in this same scan; the
        // next creation can take it.
        if (*pstatus == QV_STATUS_FREE) {
            GLOBAL_OBJECT_TYPE_LIST[pos] = OBJ_FREE;
            continue;
        }
        // Names are unique per kind and status: a table and a view may share one, and a NULL name
        // matches nothing.
        if (*pstatus == status && k == kind && *rec_name && name && strcmp(*rec_name, name) == 0) {
            // Stopping early may leave first_free unset, which does no harm because a match means
            // that nothing is created.
            found = (int)pos;
            break;
        }
    }
    void *ret = NULL;
    if (create_new_unique == QV_YES) {
        if (found >= 0) {
            *perr_code = QV_ERR_NAME_EXISTS;
        } else {
            *pobject_pos = take_position(kind, first_free, name);
            ret = record_at(kind, *pobject_pos);
        }
    } else if (found < 0) {
        *perr_code = QV_ERR_NO_SUCH_OBJECT;
    } else {
        *pobject_pos = (unsigned int)found;
        ret = record_at(kind, (unsigned int)found);
    }
    return ret;
}

void *f_get_object(const char *name, unsigned int kind, unsigned int create_new_unique,
                   unsigned int *pobject_pos, unsigned int *perr_code)
{
    return f_get_object2(name, kind, create_new_unique, pobject_pos, perr_code, QV_STATUS_VALID);
}

// Moves the counter back to a value noted earlier. Records at or above it merely drop out of the
// scans and are wiped on reuse, so whatever they own must be released separately.
void f_drop_last_object(unsigned int object_pos_bck)
{
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    GLOBAL_OBJECT_POS = object_pos_bck;
}

unsigned int f_get_view_status(VIEW *pview)
{
    qv_mutex_guard guard(GLOBAL_OBJECT_MUTEX);
    unsigned int status = pview->status;
    return status;
}

void f_set_view_status(VIEW *pview, unsigned int status)
{
    cat_set_status(&pview->status, status);
}

// The mutex keeps a status from changing in the middle of a scan, and it is not recursive, so the
// caller must not hold it. The release store pairs with the acquire load in cat_status: fields
// filled before the call are visible to whoever sees the new status.
void cat_set_status(unsigned int *pstatus, unsigned int status)
{
    qv_mutex_guard g(GLOBAL_OBJECT_MUTEX);
    __atomic_store_n(pstatus, status, __ATOMIC_RELEASE);
}

unsigned int cat_status(const unsigned int *pstatus)
{
    return __atomic_load_n(pstatus, __ATOMIC_ACQUIRE);
}

/* the partner of a position in a pair of altered lists, or -1 */
static int altered_partner(ARRAY *from, ARRAY *to, unsigned int pos)
{
    if (!from || !to) return -1;
    // With from = {4, 9} and to = {12, 15}, position 9 gives 15 and position 5 gives -1.
    for (unsigned int i = 0; i < from->small_val_pos; i++)
        if (f_array_get(from, i) == pos) return (int)f_array_get(to, i);
    return -1;
}

// Maps from old to new; a table that is not being altered comes back as it is.
TABLE *f_get_table_new(TABLE *ptable)
{
    int pos = altered_partner(OLD_ALTERED_TABLE_POS_LIST, NEW_ALTERED_TABLE_POS_LIST, ptable->tab_pos);
    return pos < 0 ? ptable : &GLOBAL_TABLE_LIST[pos];
}

// Goes the other way from f_get_table_new: from the new view to the old one.
VIEW *f_get_view_old(VIEW *pview)
{
    int pos = altered_partner(NEW_ALTERED_VIEW_POS_LIST, OLD_ALTERED_VIEW_POS_LIST, pview->view_pos);
    return pos < 0 ? pview : &GLOBAL_VIEW_LIST[pos];
}

TABLE *cat_table_at(unsigned int pos)
{
    // The counter is tested before the type and the type before the status, so a table still being
    // built gives NULL. No lock is held on return, so the status may change afterwards.
    if (pos >= GLOBAL_OBJECT_POS || GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_TABLE) return NULL;
    TABLE *t = &GLOBAL_TABLE_LIST[pos];
    return cat_status(&t->status) == QV_STATUS_VALID ? t : NULL;
}

VIEW *cat_view_at(unsigned int pos)
{
    if (pos >= GLOBAL_OBJECT_POS || GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_VIEW) return NULL;
    VIEW *v = &GLOBAL_VIEW_LIST[pos];
    return cat_status(&v->status) == QV_STATUS_VALID ? v : NULL;
}

COL_TYPE *cat_col_type_at(unsigned int pos)
{
    if (pos >= GLOBAL_OBJECT_POS || GLOBAL_OBJECT_TYPE_LIST[pos] != OBJ_COL_TYPE) return NULL;
    COL_TYPE *c = &GLOBAL_COL_TYPE_LIST[pos];
    return cat_status(&c->status) == QV_STATUS_VALID ? c : NULL;
}

VIEW *f_get_view_by_name(const char *view_name)
{
    // The error code is dropped: a missing view shows as NULL.
    unsigned int pos, err = 0;
    return (VIEW *)f_get_object(view_name, OBJ_VIEW, QV_NO, &pos, &err);
}
