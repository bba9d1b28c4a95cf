/* A low module of the include check's fixture. */
#ifndef ZV_LOW_H
#define ZV_LOW_H
int zv_low_value(void);
#endif
