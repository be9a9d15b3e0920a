#pragma once

#include <string>

namespace tv {

// An output file that appears under its name only when complete. The data is written to a
// temporary file in the same folder; Commit() renames it over the final name. Until then an
// earlier file of that name stays as it was, and a run that fails (or is interrupted by
// SIGINT, SIGTERM or SIGHUP) removes the temporary file.
class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Checks the final name and creates the temporary file. On failure returns false and
    // puts a message into *error.
    bool Create(const std::string& finalPath, std::string* error);
    const std::string& TempPath() const { return temp_; }
    const std::string& FinalPath() const { return final_; }
    // Renames the finished temporary file to the final name.
    bool Commit(std::string* error);
    // Removes the temporary file (also done by the destructor when not committed).
    void Discard();

  private:
    std::string final_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace tv
