// Checks of the files the simulator is told to use. They run at start, so
// that a path it cannot use stops it before it listens, with the reason,
// instead of failing later in silence; and again where a restore is about
// to replace its target.
#ifndef TAVMS_SIM_FILES_H
#define TAVMS_SIM_FILES_H

#include <string>

namespace tavsim {

// Each returns what keeps `path` from its use ("is a directory", the
// system's reason, ...), or an empty string when nothing does. Links are
// followed.

// A directory the simulator keeps its files in.
std::string directoryProblem(const std::string &path);
// A file it reads: a readable regular file.
std::string inputProblem(const std::string &path);
// A file it appends to or replaces: a regular file, or none yet.
std::string outputProblem(const std::string &path);
// A file it streams into: also a pipe or a character device such as
// /dev/null, which are written in place.
std::string streamProblem(const std::string &path);
// A file it will create or replace later: it can be opened for writing
// now. A file made for the check is removed again.
std::string creationProblem(const std::string &path);

} // namespace tavsim

#endif
