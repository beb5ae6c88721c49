// Shared helpers of the ABI test: a program built as a Visual C++ program
// would be (Microsoft's C++ ABI, no C++ standard library) that calls the DLL
// through its import library and through LoadLibrary.
#ifndef TAVMTL_ABI_TEST_H
#define TAVMTL_ABI_TEST_H

#include <stddef.h>

#include "TavMsAccess.h"

namespace abi {

constexpr unsigned long long kOk = 0x8000005400000000ULL;
constexpr unsigned long long code(unsigned n) { return kOk + n; }

// Records a failed expectation; main fails when any was recorded.
bool failed(const char *file, int line, const char *what);
bool failedCode(const char *file, int line, const char *what,
                unsigned long long got, unsigned long long want);
int failures();

#define EXPECT(condition) ((condition) ? true : abi::failed(__FILE__, __LINE__, #condition))
// A call's result code, shown in hex when it is not the one expected.
#define EXPECT_CODE(err, want)                                                         \
    ((err).code == (want) ? true                                                        \
                          : abi::failedCode(__FILE__, __LINE__, #err, (err).code, (want)))

// Memory for one object as a caller allocates it, with guard bytes on both
// sides: a DLL that takes the object for larger than the caller's size
// writes into them.
struct Guarded {
    unsigned char *block;
    size_t size;
    void *object() const { return block + kGuard; }
    bool guardsIntact() const;
    enum { kGuard = 64 };
};
Guarded guardedAlloc(size_t objectSize);
void guardedFree(Guarded &g);

// The client GUID every test passes; its bytes are easy to find in memory.
_GUID clientId();
// Where the object the DLL built holds the client GUID, or -1.
long guidOffset(const Guarded &g);

// Placement construction without the C++ library's <new>.
struct InPlace {};

// Each part of the test; the program runs the one named on its command line.
void runLayout();
void runPackedCaller();
void runLoad();
void runSession();
void runThreads();

} // namespace abi

inline void *operator new(size_t, void *where, abi::InPlace) noexcept { return where; }

#endif
