// The tests' way into the access object's private members: a friend of the
// class, declared in the public header and defined only here.
#ifndef TAVMS_TESTS_ACCESS_TEST_H
#define TAVMS_TESTS_ACCESS_TEST_H

#include "TavMsAccess.h"

namespace TAV {
namespace MTL {

struct TavMsAccessTest {
    // This and the accessors below return references, so a test can overwrite a member as well as
    // read it, for instance to put an object in a chosen state without a server.
    static int &connectStat(TavMsAccess &a) { return a._connectStat; }
    static TavMsSocket &socket(TavMsAccess &a) { return a._socket; }
    static void *&semaphore(TavMsAccess &a) { return a._hSem; }
    static R01::App::TAVMTLTUNEPARAM &tune(TavMsAccess &a) { return a._tuneParam; }
    static int &clientWord(TavMsAccess &a) { return a._clientWord; }
    static int &tailWord(TavMsAccess &a) { return a._tailWord; }
    // Const, unlike its neighbours: tests can compare the identifier but not replace it.
    static const _GUID &clientID(TavMsAccess &a) { return a._clientID; }
    // The address itself is the marker that ends a pointer list for the null check; what the
    // member contains does not matter here.
    static void *paramListEnd(TavMsAccess &a) { return &a._paramListEnd; }

    // The side table row by row: connectType, maintenanceType, X, Y, side.
    static void sideRow(TavMsAccess &a, int row, int out[5]) {
        // Key and side are parallel arrays under the same row index. The row is used as given, so
        // the caller has to keep it within the table.
        const TavMsAccess::ConnectData &k = a._sideTable.key[row];
        out[0] = k.connectType;
        out[1] = k.maintenanceType;
        out[2] = k.pcStatusAlpha[0];
        out[3] = k.pcStatusAlpha[1];
        out[4] = a._sideTable.side[row];
    }
    // Uses the order of the first four values of sideRow, so the object's current data can be
    // compared directly with a row of the table.
    static void connectData(TavMsAccess &a, int out[4]) {
        out[0] = a._connectData.connectType;
        out[1] = a._connectData.maintenanceType;
        out[2] = a._connectData.pcStatusAlpha[0];
        out[3] = a._connectData.pcStatusAlpha[1];
    }
    // Sets the two types only; both pcStatusAlpha entries keep the values they had.
    static void setConnectData(TavMsAccess &a, unsigned char connectType,
                               unsigned char maintenanceType) {
        a._connectData.connectType = connectType;
        a._connectData.maintenanceType = maintenanceType;
    }

    static unsigned long long filter(unsigned long long prev,
                                     unsigned long long set, bool force) {
        return TavMsAccess::_TavMs_ERROR_FILLTER(prev, set, force);
    }
    // Array form of the filter, chosen by its argument types. The source is plain 64-bit values
    // and the destination ErrCode objects, so the two arrays are not interchangeable.
    static void filter(const unsigned long long *src, ErrCode *dst, int count) {
        TavMsAccess::_TavMs_ERROR_FILLTER(src, dst, count);
    }
    static void report(unsigned short type, bool traceOnly, const ErrCode *code,
                       const char *message, int line, const char *function) {
        TavMsAccess::_TavMs_report(type, traceOnly, code, message, line, function);
    }
    // The null-pointer check over `pointers` followed by the end marker.
    static int chkParamNull(TavMsAccess &a, int *paramNum, void *p1) {
        return a._TavMs_chkParamNull(paramNum, p1, &a._paramListEnd);
    }
    // The list has no count and cannot end with a null pointer, since null is what the check looks
    // for. The end marker is the address of a member, so it must come from the same object the
    // check is called on.
    static int chkParamNull(TavMsAccess &a, int *paramNum, void *p1, void *p2) {
        return a._TavMs_chkParamNull(paramNum, p1, p2, &a._paramListEnd);
    }
    // Appends no end marker, unlike the two overloads above: the test supplies the complete list,
    // and paramListEnd gives the address to put last.
    template <class... P>
    static int chkParamNullRaw(TavMsAccess &a, int *paramNum, P... pointers) {
        return a._TavMs_chkParamNull(paramNum, pointers...);
    }

    static int setHeader(unsigned char *head, const unsigned char *requestID,
                         unsigned char commandType, unsigned char cancelFlag,
                         unsigned partNo, unsigned lastPartNo, unsigned dataSize,
                         unsigned addDataSize, ErrCode &err) {
        return TavMsAccess::_TavMsSetHeader(head, requestID, commandType,
                                            cancelFlag, partNo, lastPartNo,
                                            dataSize, addDataSize, err);
    }
    static int gettimeofday(long long *stamp) {
        return TavMsAccess::_TavMsGettimeofday(stamp);
    }
    static int reqType(int commandType, int &reqType, ErrCode &err) {
        return TavMsAccess::_TavMs_getReqType(commandType, reqType, err);
    }
    static int encrypt(const unsigned char *src, unsigned char *dst, int length,
                       const unsigned char *key) {
        return TavMsAccess::_TavMs_encrypt(src, dst, length, key);
    }
    static char *guidText(TavMsAccess &a, const _GUID *guid) {
        return a._TavMs_guidText(guid);
    }
    static int snd(TavMsAccess &a, TavMsSocket s, const void *data, int size,
                   ErrCode &err, int reqType) {
        return a._TavMs_snd(s, data, size, err, reqType);
    }
    static int rcv(TavMsAccess &a, TavMsSocket s, void *buffer, int size,
                   ErrCode &err, int reqType) {
        return a._TavMs_rcv(s, buffer, size, err, reqType);
    }
    static int exchange(TavMsAccess &a, unsigned char *sndHead,
                        unsigned char *rcvHead, const unsigned char *requestID,
                        unsigned char commandType, unsigned char cancelFlag,
                        unsigned partNo, unsigned lastPartNo, unsigned dataSize,
                        unsigned addDataSize, const void *sndData, void *encData,
                        int rcvDataSize, void *rcvData, int &connectStatus,
                        ErrCode &err) {
        return a._TavMs_commonSndRcv(sndHead, rcvHead, requestID, commandType,
                                     cancelFlag, partNo, lastPartNo, dataSize,
                                     addDataSize, sndData, encData, rcvDataSize,
                                     rcvData, connectStatus, err);
    }
    static int headRcv(TavMsAccess &a, TavMsSocket s, unsigned char *rcvHead,
                       unsigned char commandType, int rcvDataSize, int checkSize,
                       ErrCode &err) {
        return a._TavMs_commnHeadRcv(s, rcvHead, commandType, rcvDataSize,
                                     checkSize, err);
    }
    static int fixSide(TavMsAccess &a, unsigned char connectType,
                       unsigned char maintenanceType, int statusX, int statusY,
                       TavMsSocket *sockets,
                       unsigned char (*records)[TavMsAccess::CLIENT_RECORD_SIZE],
                       int tail, int &side, int &clientWord, int &tailWord,
                       ErrCode &err) {
        return a._TavMs_fixSide(connectType, maintenanceType, statusX, statusY,
                                sockets, records, tail, side, clientWord,
                                tailWord, err);
    }
    enum { kClientRecordSize = TavMsAccess::CLIENT_RECORD_SIZE };
};

} // namespace MTL
} // namespace TAV

#endif
