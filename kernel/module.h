// Module parameters: integer values with a description, set by the loader
// before the module starts.
#pragma once

struct kernel_param {
    const char* name;
    int* value;
    const char* desc;
    kernel_param* next;
};
void kernel_param_register(struct kernel_param* p);

#define MODULE_PARM_INT(var, description)                                            \
    static struct kernel_param kparam_##var = {#var, &(var), description, nullptr};   \
    static int kparam_reg_##var = (kernel_param_register(&kparam_##var), 0)

// Loader side: 0 when set, -1 for an unknown name.
int kernel_param_set(const char* name, int value);
const struct kernel_param* kernel_param_find(const char* name);
