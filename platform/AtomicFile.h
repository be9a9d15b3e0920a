#pragma once

#include <sys/types.h>

#include <string>

namespace tv {

// How AtomicFile makes its file.
struct AtomicFileOptions {
    // The new file's mode: newMode less the umask, or, with keepReplacedMode, the mode of the
    // file it replaces when there is one (and then a mode that cannot be set is an error).
    mode_t newMode = 0666;
    bool keepReplacedMode = false;
    // Remove the temporary file when the process is ended by SIGINT, SIGTERM, SIGHUP or (unless
    // it is ignored) SIGPIPE. One such file per process.
    bool removeOnSignal = true;
    // Commit never replaces a file: when the final name is taken it fails with EEXIST and keeps
    // the temporary file, which the caller may then commit under another name (SetFinalPath)
    // or discard. Without it Commit replaces an earlier file of that name.
    bool noReplace = false;
};

// An output file that appears under its name only when complete. The data is written to a
// temporary file in the same folder, ".STEM.part-XXXXXX.EXT" (".NAME.part-XXXXXX" for a name
// without extension): hidden, unique and with the final name's extension, so that a program
// that picks its format by the extension can be handed the temporary name. Commit() renames it
// to the final name, over an earlier file of that name unless the options say noReplace. Until
// then an earlier file of that name stays as it was; a run that fails removes the temporary
// file.
class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks the final name (it must not be an existing non-regular file) and creates the
    // temporary file, open for writing at Fd(). On failure returns false and puts a message
    // into *error.
    bool Create(const std::string& finalPath, std::string* error,
                const AtomicFileOptions& options = {});
    const std::string& TempPath() const { return temp_; }
    const std::string& FinalPath() const { return final_; }
    // The temporary file, open for writing until Close() or Commit(); -1 after.
    int Fd() const { return fd_; }
    // Closes Fd(); false with errno set when close reports an error.
    bool Close();
    // Closes Fd() and renames the finished temporary file to the final name. On failure errno
    // tells why and the temporary file is removed, except when noReplace found the name taken
    // (EEXIST): then it stays for another try.
    bool Commit();
    // The same with a message "cannot rename TEMP to FINAL: REASON" in *error.
    bool Commit(std::string* error);
    // Removes the temporary file (also done by the destructor when not committed).
    void Discard();
    // The name the next Commit() gives the file.
    void SetFinalPath(const std::string& finalPath) { final_ = finalPath; }

  private:
    std::string final_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    bool signalCleanup_ = false;
    bool noReplace_ = false;
};

// Renames from to to unless to exists (then fails with EEXIST): renameat2 with
// RENAME_NOREPLACE, or on a file system without it a hard link and the removal of from.
bool RenameNoReplace(const std::string& from, const std::string& to);

// The longest name (without folder) of a temporary file that AtomicFile makes for finalName,
// made in turn for a temporary of it when depth is 2 (a tool writing the temporary of a job).
size_t AtomicTempNameLength(const std::string& finalName, int depth = 1);

// True when fileName (a name without folder) is a temporary file of AtomicFile.
bool IsAtomicTempName(const std::string& fileName);
// True when fileName is a temporary file that AtomicFile makes for finalName (both without
// folder).
bool IsAtomicTempNameOf(const std::string& fileName, const std::string& finalName);

}  // namespace tv
