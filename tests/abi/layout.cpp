// The object as the caller lays it out: the DLL builds and uses it inside
// exactly the bytes the caller allocated, with its members where the
// caller's header puts them.
#include "abi.h"

namespace abi {

size_t packedCallerObjectSize();

namespace {

// Builds an object in a block of `size` bytes and makes the calls that
// write it without a server.
void exerciseObjectOfSize(size_t size) {
    Guarded g = guardedAlloc(size);
    if (!EXPECT(g.block != nullptr)) {
        return;
    }
    TAV::MTL::TavMsAccess *access =
        new (g.object(), InPlace()) TAV::MTL::TavMsAccess(clientId());
    EXPECT(static_cast<void *>(access) == g.object());
    // The GUID is the last record of the object; a DLL that takes the
    // object for smaller than the caller's puts it further in.
    long at = guidOffset(g);
    EXPECT(at >= 0);
    EXPECT(at >= 0 && size - (size_t(at) + sizeof(_GUID)) <= 8);

    TAV::ErrCode err;
    EXPECT(access->disconnect(err) == -1);
    EXPECT_CODE(err, code(4));
    EXPECT(access->freeData(nullptr, err) == -1);
    EXPECT_CODE(err, code(1));
    void *nothing = nullptr;
    EXPECT(access->freeData(&nothing, err) == -1);
    EXPECT_CODE(err, code(1));
    access->~TavMsAccess();
    EXPECT(g.guardsIntact());
    guardedFree(g);
}

} // namespace

void runLayout() {
    exerciseObjectOfSize(sizeof(TAV::MTL::TavMsAccess));
    // On the stack, as most callers hold it.
    TAV::MTL::TavMsAccess onStack(clientId());
    TAV::ErrCode err;
    EXPECT(onStack.disconnect(err) == -1);
    EXPECT_CODE(err, code(4));
}

void runPackedCaller() {
    // A caller that includes the header under #pragma pack(1) allocates
    // what its compiler computed there.
    EXPECT(packedCallerObjectSize() == sizeof(TAV::MTL::TavMsAccess));
    exerciseObjectOfSize(packedCallerObjectSize());
}

} // namespace abi
