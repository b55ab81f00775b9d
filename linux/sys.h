// The platform layer's interfaces for the layers above.
#pragma once
#include "linux/kal_atoi.h"
#include "linux/kal_byteorder.h"
#include "linux/kal_hostname.h"
#include "linux/kal_lock.h"
#include "linux/kal_thread.h"
#include "linux/kal_timer.h"
#include "linux/sys_addr.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_random.h"
#include "linux/sys_time.h"
#include "linux/sys_types.h"
