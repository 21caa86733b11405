/* Public face of the runtime subsystem: what other subsystems may call. */
#ifndef QV_RUNTIME_H
#define QV_RUNTIME_H

#include "quelvanix.h"

#ifdef __cplusplus
#define QV_NORETURN [[noreturn]]
#else
#define QV_NORETURN
#endif

/* logging (the message is a constant text; outside text goes only in the argument) */
void f_log(const char *txt, int val, unsigned int i_function, unsigned int debug_level);
void f_log_s(const char *txt, const char *val, unsigned int i_function, unsigned int debug_level);
void fn_log(const char *txt, ...) __attribute__((format(printf, 1, 2)));
QV_NORETURN void f_error(unsigned int function_code, unsigned int err_code);
const char *f_get_error_message(unsigned int pos);

/* process exit from any thread */
QV_NORETURN void f_exit(int status);

/* process entry: runs the start-up and returns the exit code */
int f_start_qv(int argc, char **argv);

/* pauses */
void f_sleep(void);
void f_pause(unsigned int count);

#endif
