/* The 64 specialised renderings over relation lines read from a where index,
 * by the six selecting digits of the signature: 10 slots per kind, 5
 * first-step slots. */
#include "kernels/kernel_template.h"

constexpr std::array<t_kernel_fn, KT_COMB_FORMS> KT_INDEX_FORMS =
    f_kt_forms<KT_SRC_INDEX>(std::make_integer_sequence<unsigned, KT_COMB_FORMS>{});
