/*
 * Declares low_a(), which high_b.cpp sees through its own include.
 */
#pragma once
int low_a(void);
