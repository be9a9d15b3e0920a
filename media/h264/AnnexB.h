#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tv::h264 {

// Splits a raw H.264 (Annex B) file into its NAL units: the bytes between start codes
// (00 00 01, or 00 00 00 01), without the zero bytes that trail a unit. Reads the file in
// chunks, so memory holds at most a chunk and the unit being read.
class AnnexBReader {
  public:
    AnnexBReader() = default;
    ~AnnexBReader();
    AnnexBReader(const AnnexBReader&) = delete;
    AnnexBReader& operator=(const AnnexBReader&) = delete;

    // Opens the file; false with "cannot open PATH: REASON" in *error.
    bool Open(const std::string& path, std::string* error);
    // The next NAL unit in *nal, or *end at the end of the file. False with a message when the
    // file is empty, does not start with a start code, or cannot be read.
    bool Next(std::vector<uint8_t>* nal, bool* end, std::string* error);

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool started_ = false;
};

}  // namespace tv::h264
