/* Process entry of the quelvanix server. */
#include "runtime/runtime.h"

int main(int argc, char **argv)
{
    return f_start_qv(argc, argv);
}
