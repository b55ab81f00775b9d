// Module parameters (integer values with a description, set by the loader
// before the module starts), the module's description and its use count.
#pragma once

struct kernel_param {
    const char* name;
    int* value;
    const char* desc;
    kernel_param* next;
    int def; // the value at registration, restored by kernel_param_reset_all
};
void kernel_param_register(struct kernel_param* p);

#define MODULE_PARM_INT(var, description)                                               \
    static struct kernel_param kparam_##var = {#var, &(var), description, nullptr, 0};   \
    static int kparam_reg_##var = (kernel_param_register(&kparam_##var), 0)

// Loader side: 0 when set, -1 for an unknown name.
int kernel_param_set(const char* name, int value);
const struct kernel_param* kernel_param_find(const char* name);
// Parses one "name=value" argument as insmod takes it: 0, -1 for an unknown
// name, -2 for a value that is not a 32-bit integer.
int kernel_param_parse(const char* arg);
// Every parameter back to its registered value (between loads).
void kernel_param_reset_all(void);

void kmodule_set_description(const char* text);
const char* kmodule_description(void);
#define MODULE_DESCRIPTION(text) static int kmodule_desc_reg = (kmodule_set_description(text), 0)

// The module's use count: unloading is refused while it is above 0.
void kmodule_use_inc(void);
void kmodule_use_dec(void);
int kmodule_use_count(void);
#define MOD_INC_USE_COUNT kmodule_use_inc()
#define MOD_DEC_USE_COUNT kmodule_use_dec()
#define MOD_IN_USE (kmodule_use_count() != 0)
