/* The 64 specialised renderings over relation lines read in order, by the six
 * selecting digits of the signature: 10 slots per kind, 5 first-step slots. */
#include "kernels/kernel_template.h"

constexpr std::array<t_kernel_fn, KT_COMB_FORMS> KT_SEQUENTIAL_FORMS =
    f_kt_forms<KT_SRC_SEQUENTIAL>(std::make_integer_sequence<unsigned, KT_COMB_FORMS>{});
