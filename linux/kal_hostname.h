// The host's node name.
#pragma once
#include "linux/sys_types.h"

char* zel_sys_gethostname(void);   // a new copy; the caller frees it
int kal_gethostname(char* buffer); // buffer of 65 bytes
