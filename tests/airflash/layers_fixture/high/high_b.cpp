/*
 * Returns the constant 1, the base low_a() adds to.
 */
#include "high_b.h"

#include "low_a.h"

int high_b(void) { return 1; }
