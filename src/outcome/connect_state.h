// The state of the connection: what the object keeps in _connectStat, and
// what connect and every request tell the caller in connectStatus.
#ifndef TAVMS_OUTCOME_CONNECT_STATE_H
#define TAVMS_OUTCOME_CONNECT_STATE_H

namespace tavms {

// _connectStat.
constexpr int kObjectDisconnected = 0;
constexpr int kObjectConnected = 1;

// connectStatus.
constexpr int kStatusPending = 0;       // connect has not reached a verdict
constexpr int kStatusNotConnected = 1;  // no connection, or the login refused
constexpr int kStatusWordsChanged = 2;  // reconnect got other returned words
constexpr int kStatusConnected = 3;

} // namespace tavms

#endif
