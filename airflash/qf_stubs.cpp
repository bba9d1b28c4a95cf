// Weak stand-ins for modules that are not built yet. Each one is the thinnest
// behaviour that lets the service start, connect and serve the handshake; a
// module's own source file replaces its stand-ins (delete them there too).
#include "qf_core.h"
#include "qf_log.h"
#include "qf_pit.h"
#include "qf_sec.h"
#include "qf_sig.h"
#include "qf_tarq.h"
#include "qf_tarq_cmd.h"
#include "qf_xmit.h"

#include <string.h>

#define QF_WEAK __attribute__((weak))

