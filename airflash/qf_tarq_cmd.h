// Download commands: the dispatcher of the 1024-byte commands.
#pragma once

// 0 handled, 1 end the session with a reboot, negative failure.
int qf_tarq_handle_cmd(const char *cmd);
