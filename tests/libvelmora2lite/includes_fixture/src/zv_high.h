/* A high module of the include check's fixture, over the low one. */
#ifndef ZV_HIGH_H
#define ZV_HIGH_H
#include "zv_low.h"
int zv_high_value(void);
#endif
