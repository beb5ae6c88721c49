/* The image's load configuration, which Microsoft's start-up objects would
 * supply: the linker points the image's load configuration directory at
 * _load_config_used and fills in the tables it names.
 *
 * It tells the loader where the stack cookie is (so the loader can give it
 * a random value before the image runs), where the table of safe exception
 * handlers is (an i386 image linked with /safeseh), and the control flow
 * guard data: the check the compiler calls before each indirect call, the
 * table of valid call targets and the flags saying the image is
 * instrumented. The __guard_* and __safe_se_handler_* symbols are made by
 * the linker; the counts and flags are absolute symbols whose address is
 * the value itself.
 *
 * Wine's winnt.h stops at SEHandlerCount, so the whole 32-bit layout, as
 * today's Windows reads it, is written out here.
 */
#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint16_t Flags;
    uint16_t Catalog;
    uint32_t CatalogOffset;
    uint32_t Reserved;
} LoadConfigCodeIntegrity;

typedef struct {
    uint32_t Size;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t GlobalFlagsClear;
    uint32_t GlobalFlagsSet;
    uint32_t CriticalSectionDefaultTimeout;
    uint32_t DeCommitFreeBlockThreshold;
    uint32_t DeCommitTotalFreeThreshold;
    uintptr_t LockPrefixTable;
    uint32_t MaximumAllocationSize;
    uint32_t VirtualMemoryThreshold;
    uint32_t ProcessHeapFlags;
    uint32_t ProcessAffinityMask;
    uint16_t CSDVersion;
    uint16_t DependentLoadFlags;
    uintptr_t EditList;
    uintptr_t SecurityCookie;
    uintptr_t SEHandlerTable;
    uintptr_t SEHandlerCount;
    uintptr_t GuardCFCheckFunctionPointer;
    uintptr_t GuardCFDispatchFunctionPointer;
    uintptr_t GuardCFFunctionTable;
    uintptr_t GuardCFFunctionCount;
    uint32_t GuardFlags;
    LoadConfigCodeIntegrity CodeIntegrity;
    uintptr_t GuardAddressTakenIatEntryTable;
    uintptr_t GuardAddressTakenIatEntryCount;
    uintptr_t GuardLongJumpTargetTable;
    uintptr_t GuardLongJumpTargetCount;
    uintptr_t DynamicValueRelocTable;
    uintptr_t CHPEMetadataPointer;
    uintptr_t GuardRFFailureRoutine;
    uintptr_t GuardRFFailureRoutineFunctionPointer;
    uint32_t DynamicValueRelocTableOffset;
    uint16_t DynamicValueRelocTableSection;
    uint16_t Reserved2;
    uintptr_t GuardRFVerifyStackPointerFunctionPointer;
    uint32_t HotPatchTableOffset;
    uint32_t Reserved3;
    uintptr_t EnclaveConfigurationPointer;
    uintptr_t VolatileMetadataPointer;
    uintptr_t GuardEHContinuationTable;
    uintptr_t GuardEHContinuationCount;
    uintptr_t GuardXFGCheckFunctionPointer;
    uintptr_t GuardXFGDispatchFunctionPointer;
    uintptr_t GuardXFGTableDispatchFunctionPointer;
    uintptr_t CastGuardOsDeterminedFailureMode;
    uintptr_t GuardMemcpyFunctionPointer;
} LoadConfigDirectory32;

/* The offsets the loader and the linker read; a field out of place would
 * hand them another field's value. */
_Static_assert(offsetof(LoadConfigDirectory32, SecurityCookie) == 0x3C, "SecurityCookie");
_Static_assert(offsetof(LoadConfigDirectory32, SEHandlerTable) == 0x40, "SEHandlerTable");
_Static_assert(offsetof(LoadConfigDirectory32, GuardCFCheckFunctionPointer) == 0x48,
               "GuardCFCheckFunctionPointer");
_Static_assert(offsetof(LoadConfigDirectory32, GuardFlags) == 0x58, "GuardFlags");
_Static_assert(offsetof(LoadConfigDirectory32, GuardLongJumpTargetTable) == 0x70,
               "GuardLongJumpTargetTable");
_Static_assert(offsetof(LoadConfigDirectory32, GuardEHContinuationTable) == 0xA4,
               "GuardEHContinuationTable");
_Static_assert(sizeof(LoadConfigDirectory32) == 0xC0, "the size of today's 32-bit layout");

extern uintptr_t __security_cookie;
extern void(__fastcall *const __guard_check_icall_fptr)(uintptr_t);

extern const void *__safe_se_handler_table[];
extern const char __safe_se_handler_count;
extern const void *__guard_fids_table[];
extern const char __guard_fids_count;
extern const char __guard_flags;
extern const void *__guard_iat_table[];
extern const char __guard_iat_count;
extern const void *__guard_longjmp_table[];
extern const char __guard_longjmp_count;
extern const void *__guard_eh_cont_table[];
extern const char __guard_eh_cont_count;

/* What the linker put at an absolute symbol: its address. */
#define LINKER_VALUE(symbol) ((uintptr_t)&(symbol))

const LoadConfigDirectory32 _load_config_used = {
    .Size = sizeof(LoadConfigDirectory32),
    .SecurityCookie = (uintptr_t)&__security_cookie,
    .SEHandlerTable = (uintptr_t)__safe_se_handler_table,
    .SEHandlerCount = LINKER_VALUE(__safe_se_handler_count),
    .GuardCFCheckFunctionPointer = (uintptr_t)&__guard_check_icall_fptr,
    .GuardCFFunctionTable = (uintptr_t)__guard_fids_table,
    .GuardCFFunctionCount = LINKER_VALUE(__guard_fids_count),
    .GuardFlags = LINKER_VALUE(__guard_flags),
    .GuardAddressTakenIatEntryTable = (uintptr_t)__guard_iat_table,
    .GuardAddressTakenIatEntryCount = LINKER_VALUE(__guard_iat_count),
    .GuardLongJumpTargetTable = (uintptr_t)__guard_longjmp_table,
    .GuardLongJumpTargetCount = LINKER_VALUE(__guard_longjmp_count),
    .GuardEHContinuationTable = (uintptr_t)__guard_eh_cont_table,
    .GuardEHContinuationCount = LINKER_VALUE(__guard_eh_cont_count),
};
