// How tavmsctl shows bytes and the texts of record fields: hex dumps and
// hex strings, and texts that stay readable on a terminal and valid in
// JSON whatever bytes a field holds.
#ifndef TAVMSCTL_TEXT_H
#define TAVMSCTL_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <nlohmann/json.hpp>

#include <string>

namespace tavctl {

using Json = nlohmann::ordered_json;

// hexdump -C's layout, runs of identical rows squeezed into one "*".
std::string hexDump(const uint8_t *data, size_t size);
std::string hexString(const uint8_t *data, size_t size);
// `text` as a JSON string under `key` when it is clean text, else null
// with its bytes as hex beside it under `key + "Hex"`.
void putString(Json &object, const std::string &key, const std::string &text);
// The zero-terminated text at the start of a field of `max` bytes, for
// JSON: a string when it is valid UTF-8 without control characters, else
// null with the bytes as hex beside it under `key + "Hex"`.
void putText(Json &object, const std::string &key, const uint8_t *field, size_t max);
// The same text for a terminal: bytes that are not printable UTF-8 as \xNN.
std::string printableText(const uint8_t *field, size_t max);
// The zero-terminated text at the start of a field of `max` bytes, as it is.
std::string fieldText(const uint8_t *field, size_t max);
bool isCleanUtf8(const std::string &text);

} // namespace tavctl

#endif
