// Constants of the connection subsystem.
#ifndef TAVMS_CONNECTION_CONNECTION_H
#define TAVMS_CONNECTION_CONNECTION_H

namespace tavms {

// The server port on both sides (TAV_MTSV); fixed, not configurable.
constexpr unsigned int kServerPort = 34485;

} // namespace tavms

#endif
