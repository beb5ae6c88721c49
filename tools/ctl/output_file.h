// The files tavmsctl writes records and downloads to, never leaving a
// partial file under the name asked for.
#ifndef TAVMSCTL_OUTPUT_FILE_H
#define TAVMSCTL_OUTPUT_FILE_H

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace tavctl {

// Why `path`, given as --out, cannot be written: it names a directory
// (itself or through links). Empty when it can be tried.
std::string outputDirectoryProblem(const std::string &path);

// Where a command writes a record or a download. A regular file (or a
// name not taken yet) is written under a name of this run's own beside it,
// NAME.XXXXXX.part, made new with O_EXCL, and renamed to NAME only by
// commit(): no reader ever sees a partial file under the final name, and
// of two runs writing one name the last to finish leaves its whole file.
// Dropping it uncommitted removes the partial file. The replacement keeps
// the replaced file's permissions, and its owner and group where this user
// may give them; other hard links to the old file keep the old content,
// as with sed -i and rsync. A symbolic link is followed: the part file goes
// beside the link's target and replaces the target, and the link stays a
// link. Written in place, as the shell's > writes: a device or a FIFO
// (never replaced or removed), stdout for "-", and a file this user may
// write in a folder where they may create nothing. A directory is refused.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool open(const std::string &path, std::string &error);
    bool write(const void *data, size_t size, std::string &error);
    bool commit(std::string &error);
    void discard();
    // The partial file, empty when the output is written in place.
    const std::string &partPath() const { return partPath_; }

private:
    bool openInPlace(std::string &error);
    bool openPart(std::string &error);
    bool openStdout();
    bool closeFile();
    std::string failure(int reason) const;

    std::string given_;     // the name as given, for messages
    std::string path_;      // the file finally written, links resolved
    std::string partPath_;
    FILE *file_ = nullptr;
};

} // namespace tavctl

#endif
