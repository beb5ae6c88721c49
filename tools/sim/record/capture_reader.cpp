/*
 * Loads a capture file whole into memory and passes its bytes on, first to be cut into
 * time-ordered frames, then to be joined into the TCP streams of one server port.
 */
#include "record/capture_reader.h"

#include "record/capture_formats.h"
#include "record/tcp_reassembly.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

namespace tavsim {

Capture parseCapture(const uint8_t *data, size_t size, uint16_t serverPort) {
    return reassemble(captureFrames(data, size), serverPort);
}

Capture readCapture(const std::string &path, uint16_t serverPort) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) throw CaptureError(strerror(errno));
    Bytes data;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    // fread gives 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart.
    if (ferror(file.get())) throw CaptureError(strerror(errno));
    return parseCapture(data.data(), data.size(), serverPort);
}

// The top byte comes first: 0x7F000001 gives 127.0.0.1.
std::string addressText(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

} // namespace tavsim
