// The files and streams tavmsctl reads whole: records and session scripts,
// from a file or from stdin.
#ifndef TAVMSCTL_INPUT_H
#define TAVMSCTL_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace tavctl {

using Bytes = std::vector<uint8_t>;

// Reads a record of `size` bytes: a shorter file is padded with zeros, a
// longer one refused. False with a reason in `error`.
// "-" reads stdin.
bool readRecord(const std::string &path, size_t size, uint8_t *out, std::string &error);
bool readFile(const std::string &path, Bytes &out, std::string &error);
// Reads `file` (stdin, say) to its end; `name` is what an error calls it.
bool readStream(FILE *file, const std::string &name, Bytes &out, std::string &error);

} // namespace tavctl

#endif
