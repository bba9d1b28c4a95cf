/* The low module includes the high one that includes it: the check must refuse it. */
#include <string.h>

#include "zv_high.h"
#include "zv_low.h"

int zv_low_value(void)
{
    return zv_high_value() + 1;
}
