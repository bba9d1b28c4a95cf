// Partition table.
#pragma once

// 0 when the table is loaded (the security state is read as part of it), else -1.
int qf_pit_init(void);
