// The platform layer's interfaces for the layers above.
#pragma once
#include "linux/kal_thread.h"
#include "linux/kal_time.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_types.h"
