/* Force-included into every file of the msvc flavour: the corrections
 * Wine's Windows headers need under clang in MSVC mode.
 */
#ifndef TAVMTL_WINE_COMPAT_H
#define TAVMTL_WINE_COMPAT_H

/* On i386 winnt.h defines inline helpers under the names of interlocked
 * intrinsics that clang has built in for this target, and clang refuses a
 * definition of a built-in. Renamed, Wine's helpers stay what the
 * Interlocked* macros call. */
#define _InterlockedAnd64 tavmtlWineInterlockedAnd64
#define _InterlockedCompareExchangePointer tavmtlWineInterlockedCompareExchangePointer
#define _InterlockedExchangeAdd64 tavmtlWineInterlockedExchangeAdd64
#define _InterlockedExchangePointer tavmtlWineInterlockedExchangePointer
#define _InterlockedIncrement64 tavmtlWineInterlockedIncrement64
#define _InterlockedDecrement64 tavmtlWineInterlockedDecrement64
#define _InterlockedOr64 tavmtlWineInterlockedOr64
#define _InterlockedXor64 tavmtlWineInterlockedXor64

/* ucrtbase exports _ftime64_s, Wine's sys/timeb.h does not declare it. */
#ifdef __cplusplus
extern "C" {
#endif
struct __timeb64;
__declspec(dllimport) int __cdecl _ftime64_s(struct __timeb64 *time);
#ifdef __cplusplus
}
#endif

#endif
