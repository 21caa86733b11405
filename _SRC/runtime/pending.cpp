/* Placeholders for runtime functions that other subsystems call before their
 * real code exists; each goes away when its real definition lands. */
#include "runtime/runtime.h"

void f_speed_mode(void) {}
/* until the offline modes exist every mode word is the path of an SQL file */
int f_exec_file_mode(const char *filename);
int f_offline_mode(char *mode_word)
{
    return f_exec_file_mode(mode_word);
}
void f_transac_thread(void) {}
int f_transac_sql(char *, int *)
{
    return -1;
}
