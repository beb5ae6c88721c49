// Little-endian reads and writes of wire fields, the same on every build.
#ifndef TAVMS_PROTOCOL_WIRE_BYTES_H
#define TAVMS_PROTOCOL_WIRE_BYTES_H

namespace tavms {

inline unsigned int readLE32(const unsigned char *p) {
    return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 |
           unsigned(p[3]) << 24;
}
inline unsigned long long readLE64(const unsigned char *p) {
    return readLE32(p) | (unsigned long long)readLE32(p + 4) << 32;
}
inline void writeLE32(unsigned char *p, unsigned int v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
inline void writeLE64(unsigned char *p, unsigned long long v) {
    writeLE32(p, (unsigned int)v);
    writeLE32(p + 4, (unsigned int)(v >> 32));
}

} // namespace tavms

#endif
