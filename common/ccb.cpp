#include "common/ccb.h"

// Zero at load; the table's start makes the rest.
struct ccb_state ccb_state;
