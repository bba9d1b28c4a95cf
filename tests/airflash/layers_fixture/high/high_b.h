/*
 * Declares high_b(), whose result low_a() calls for and increments.
 */
#pragma once
int high_b(void);
