/* The end of the server's work: f_shutdown stops the process (shutdown) or
 * clears the way for a new start-up on the same process (bounce). Nothing is
 * saved by either. Memory that other threads may still touch is never freed
 * under them: a shutdown ends the process instead, and a bounce, which holds the
 * writer and swap gates, frees the catalog, storage, texts and scripting state
 * that the restart replaces but keeps the session pool, the memory counters and
 * the memory step, which connected sessions use. */
#include <sys/socket.h>
#include <unistd.h>

#include <lua.hpp>

#include "analytic/analytic.h"
#include "catalog/catalog.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "select/select.h"
#include "storage/storage.h"

unsigned int BOUNCE_IN_PROGRESS = QV_NO;

/* every client connection is shut, so that no session reads or writes again,
 * and the listening socket stops accepting */
static void _f_close_connections(void)
{
    qv_mutex_guard guard(GLOBAL_SQL_PARAM);
    if (GLOBAL_SQL_PARAM_LIST == NULL) return;
    int listen_socket = -1;
    for (unsigned int i = 0; i < GLOBAL_SQL_PARAM_POS; i++) {
        SQL_PARAM *p = &GLOBAL_SQL_PARAM_LIST[i];
        if (p->status == QV_STATUS_FREE) continue;
        if (p->server_socket > 0) listen_socket = p->server_socket;
        if (p->socket > 0) shutdown(p->socket, SHUT_RDWR);
    }
    if (listen_socket > 0) shutdown(listen_socket, SHUT_RDWR);
}

/* the caches whose entries point into the pools the restart replaces */
static void _f_drop_caches(void)
{
    f_log("  -> dropping select cache", -1, QV_LOG_REFRESH, 10);
    f_drop_cache(NULL, QV_NO);
    f_log("  -> dropping col_type_check cache", -1, QV_LOG_REFRESH, 10);
    f_drop_col_type_check_cache(QV_NO);
}

/* what the restart builds again, freed; the exec mutex keeps a login and the
 * data-model script (which read the catalog without the gates) out meanwhile */
static void _f_free_replaced_state(void)
{
    qv_mutex_guard exec(GLOBAL_EXEC_MUTEX);
    f_release_catalog();
    if (DIRTY_ARRAY_POS_LIST != NULL) f_array_drop(DIRTY_ARRAY_POS_LIST);
    DIRTY_ARRAY_POS_LIST = NULL;
    f_cell_array_drop(pKEY_WORDS);
    pKEY_WORDS = NULL;
    f_release_storage();
    f_log("dropping global variable from memory", -1, QV_LOG_GLOBAL, 10);
    f_free_error_messages();
    f_free_analytic_registries();
    if (QV_NO_VIEW_OBJ != NULL) f_low_free_string(QV_NO_VIEW_OBJ->view_name);
    free(QV_NO_VIEW_OBJ);
    QV_NO_VIEW_OBJ = NULL;
    f_low_free_string(SHARED_LIB_DIR);
    SHARED_LIB_DIR = NULL;
    free(U);
    U = NULL;
}

void f_shutdown(unsigned int exit_process)
{
    QV_ASSERT(exit_process == QV_YES || exit_process == QV_NO);
    f_log("starting shutdown", -1, QV_LOG_GLOBAL, 10);
    pthread_mutex_lock(&GLOBAL_MUTEX_SAVE); /* no save and no periodic clean from now on */
    SHUTDOWN_IN_PROGRESS = QV_YES;
    f_mem_status('1');
    /* the transaction port and its connections outlive a bounce; its state is
     * closed once no request is inside it, and until the restart makes a new
     * one its requests are answered with error 901 */
    f_transac_close_state();
    if (exit_process == QV_YES) {
        _f_close_connections();
        f_log("  -> done ", -1, QV_LOG_GLOBAL, 8);
        f_close_log();
        /* ends at once from any thread: no exit handler runs while sessions live */
        fflush(NULL);
        _exit(0);
    }
    _f_drop_caches();
    _f_free_replaced_state();
    f_log("  -> done ", -1, QV_LOG_GLOBAL, 8);
    /* the restart's f_init reopens the log and releases GLOBAL_MUTEX_SAVE */
}
