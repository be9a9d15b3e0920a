#pragma once

// What the fuzz targets share: the input as a file for the readers that take a path, and a
// reader of the input in pieces.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tv::fuzz {

// The input written to a file of its own, removed when the object goes.
class InputFile {
  public:
    InputFile(const uint8_t* data, size_t size, const char* extension) {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tv-fuzz-XXXXXX" + extension;
        const int fd = mkstemps(path_.data(), static_cast<int>(std::string_view(extension).size()));
        if (fd < 0)
            std::abort();
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    ~InputFile() { unlink(path_.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Splits the input at a separator byte sequence: the pieces in order.
class Pieces {
  public:
    Pieces(const uint8_t* data, size_t size, std::string_view separator)
        : text_(reinterpret_cast<const char*>(data), size), sep_(separator) {}
    bool Next(std::string_view* piece) {
        if (pos_ > text_.size())
            return false;
        const size_t end = text_.find(sep_, pos_);
        *piece =
            text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ = end == std::string_view::npos ? text_.size() + 1 : end + sep_.size();
        return true;
    }

  private:
    std::string_view text_, sep_;
    size_t pos_ = 0;
};

}  // namespace tv::fuzz
