/* Custom-function kit: the records and helper declarations shared between the
 * server and customers' custom-function libraries. Must stay valid C99. */
#ifndef QV_COMMON_H
#define QV_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

#define QV_LIB_VERSION 15

#ifdef __cplusplus
}
#endif

#endif
