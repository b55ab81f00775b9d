// The real module linked into the host: its start and stop.
#include "host/host.h"
#include "linux/ovix_os.h"

const tavo_host_module tavo_host_linked_module = {"tavo", init_module, cleanup_module};
