/* Records, constants and helper declarations shared by every subsystem of the server.
 * Each subsystem keeps its shared records in its own section below; the public
 * functions of a subsystem are declared in its folder's header. */
#ifndef QUELVANIX_H
#define QUELVANIX_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "common.h" /* UTILITY record and the custom-function types */

/* yes / no in flags, fields and results */
#define QV_YES 7777u
#define QV_NO 8888u

/* status values of slots and objects */
#define QV_STATUS_RUNNING 0
#define QV_STATUS_VALID 1
#define QV_STATUS_IDLE 2
#define QV_STATUS_FREE 2013
#define QV_STATUS_DROPPING 2020

/* reserved ivals */
#define IVAL_NULL 4u
#define IVAL_ERROR 5u
#define IVAL_NOT_FOUND 6u
#define IVAL_FIRST 10u

#define QV_VERSION "v1.17.10_F35"

/* ---------------------------------------------------------------- runtime */

/* ---------------------------------------------------------------- storage */

/* ---------------------------------------------------------------- catalog */

/* ---------------------------------------------------------------- entry */

/* ---------------------------------------------------------------- select */

/* ---------------------------------------------------------------- engine, kernels, analytic */

#endif
