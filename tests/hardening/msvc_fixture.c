/* A DLL of Microsoft's ABI with what the msvc rules look at. Built plain it
 * has no load configuration; with HARDENED it carries the one Microsoft's
 * runtime would: the security cookie and the fields where lld-link writes
 * the control flow guard's tables (the linker defines the __guard_*
 * symbols). */
#include <stddef.h>

typedef unsigned int u32;

int __stdcall entry(void *module, u32 reason, void *reserved) {
    (void)module; (void)reason; (void)reserved;
    return 1;
}

typedef int (*callback)(int);
static int twice(int value) { return 2 * value; }
volatile callback chosen = twice;

__declspec(dllexport) int call_chosen(int value) { return chosen(value); }

#ifdef HARDENED
u32 __security_cookie = 0xBB40E64E;
void __fastcall __security_check_cookie(u32 cookie) { (void)cookie; }
void *__guard_check_icall_fptr;
extern char __guard_fids_table[], __guard_fids_count[], __guard_flags[];
extern char __safe_se_handler_table[], __safe_se_handler_count[];

/* IMAGE_LOAD_CONFIG_DIRECTORY32 up to GuardFlags. */
const struct {
    u32 size, time_date_stamp, version, global_flags_clear, global_flags_set,
        critical_section_timeout, decommit_free_block, decommit_total_free,
        lock_prefix_table, maximum_allocation, virtual_memory_threshold,
        process_heap_flags, process_affinity_mask, versions_and_flags,
        edit_list;
    void *security_cookie, *se_handler_table, *se_handler_count,
        *guard_check_function, *guard_dispatch_function, *guard_function_table,
        *guard_function_count, *guard_flags;
} _load_config_used = {
    sizeof _load_config_used, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    &__security_cookie, __safe_se_handler_table, __safe_se_handler_count,
    &__guard_check_icall_fptr, NULL, __guard_fids_table, __guard_fids_count,
    __guard_flags,
};
#endif
