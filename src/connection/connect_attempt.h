// What one connect call holds between its steps, and the workers that
// connect both sides at once (connect_workers.cpp).
//
// A worker may still be blocked connecting to a dead or silent side when
// connect has what it needs from the other one. Connect then closes that
// side's socket, which interrupts the worker, and waits for it to end, so no
// worker outlives the call. Each worker also owns a held record of its own
// (its socket hold and its result slot), so even a worker that could not be
// waited for never touches memory that has been freed.
#ifndef TAVMS_CONNECTION_CONNECT_ATTEMPT_H
#define TAVMS_CONNECTION_CONNECT_ATTEMPT_H

#include "outcome/codes.h"
#include "outcome/report.h"
#include "connection/connection.h"
#include "platform/atomic.h"
#include "platform/platform.h"

namespace tavms {

// The argument of one worker, shared by the worker and connect.
struct WorkerRecord {
    AtomicInt holds;
    int side;
    TAV::MTL::TavMsSocket socket;  // the worker's own hold on the side's socket
    sockaddr_in address;
    // -1 until the TCP connection is made; kConnectNoResource when it
    // could not be tried.
    AtomicInt result;
    // Set before connect closes the socket of an attempt it no longer
    // needs: the failure that the close causes is connect's own doing, not
    // the side's, and is not reported.
    AtomicInt abandoned;
};

void dropRecord(WorkerRecord *record);

// The workers of one connect call.
struct Workers {
    WorkerRecord *record[2] = {nullptr, nullptr};
    platform::Thread thread[2] = {nullptr, nullptr};

    // Starts the worker of one side on `routine` (_connectProc); false when
    // it could not be started.
    bool start(int side, TAV::MTL::TavMsSocket sock, const sockaddr_in &address,
               platform::ThreadRoutine routine);
    // Waits for the first side to connect; -1 when a wait failed, -2 when
    // neither side connected, else the side to authenticate first.
    int awaitFirstSide();
    // Waits for the worker of `side`, if it runs, so that its result can be
    // read; whether that side connected.
    bool awaitSide(int side);
    bool connected(int side) const {
        return record[side] != nullptr && record[side]->result.load() == 0;
    }
    // Marks the attempt on `side` as given up, before its socket is closed.
    void abandon(int side) {
        if (record[side] != nullptr) {
            record[side]->abandoned.store(1);
        }
    }
    // Whether a side could not even be tried for want of a resource.
    bool lackedResource() const;
    // Waits for every worker that was started and releases it. The sockets
    // the workers use must have been closed or connected before.
    void finish();
};

// What one connect call holds between its steps: the caller's outputs, the
// sockets of both sides and the workers connecting them, and, once a step
// has failed, what connect's report of the failure says.
struct ConnectAttempt {
    ConnectAttempt(int &side, int &clientWord, int &connectStatus,
                   int &tailWord, int *pcStatus, TAV::ErrCode &err)
        : side(side), clientWord(clientWord), connectStatus(connectStatus),
          tailWord(tailWord), pcStatus(pcStatus), err(err) {}

    int &side;
    int &clientWord;
    int &connectStatus;
    int &tailWord;
    int *pcStatus;
    TAV::ErrCode &err;

    TAV::MTL::TavMsSocket sockets[2] = {platform::kInvalidSocket,
                                        platform::kInvalidSocket};
    int resultXY[2] = {-1, -1};
    Workers workers;
    int first = 0;  // the side logged in to first
    LocalAddress local;

    // What abandon() reports once the attempt is undone: the code (kKeepCode
    // when the failed step recorded its own) and the message.
    unsigned long long failureCode = kKeepCode;
    char failureText[160] = "";

    // Marks the attempt given up with `code` and an empty message; false.
    bool giveUp(unsigned long long code) {
        failureCode = code;
        failureText[0] = '\0';
        return false;
    }
    __attribute__((format(printf, 3, 4)))
    bool giveUp(unsigned long long code, const char *format, ...);
};

} // namespace tavms

#endif
