/*
 * Adds 1 to the 1 that high_b() returns, giving 2.
 */
#include "low_a.h"

#include "high_b.h"

int low_a(void) { return high_b() + 1; }
