/*
 * Builds a WAV header for 16-bit PCM and works out how many samples the served sound runs for.
 * Put16 and Put32 append values low byte first, as RIFF fields are little-endian.
 */
#include "frameserver/Wav.h"

#include <algorithm>

namespace tv::fs {

namespace {

void Put16(std::string* s, uint32_t v) {
    s->push_back(static_cast<char>(v & 255));
    s->push_back(static_cast<char>((v >> 8) & 255));
}

void Put32(std::string* s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

}  // namespace

std::string WavHeader(const AudioInfo& a, int64_t dataBytes) {
    // More than two channels, or a known speaker layout beyond stereo, needs the extensible form.
    const bool extensible = a.channels > 2;
    const uint32_t fmtSize = extensible ? 40 : 16;
    const uint32_t blockAlign = static_cast<uint32_t>(a.channels) * 2;
    // A negative size, or one too big for the 32-bit size fields, is written as unknown.
    const bool unknown = dataBytes < 0 || dataBytes > 0xFFFFFFFFll - 36 - fmtSize;
    std::string h;
    h += "RIFF";
    // The RIFF size counts every byte after this field: "WAVE", the fmt chunk with its 8-byte
    // head, and the data head. With a 16-byte fmt and 1000 data bytes that is 1036.
    Put32(&h, unknown ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes + 20 + fmtSize));
    h += "WAVEfmt ";
    Put32(&h, fmtSize);
    Put16(&h, extensible ? 0xFFFE : 1);
    Put16(&h, static_cast<uint32_t>(a.channels));
    Put32(&h, static_cast<uint32_t>(a.sampleRate));
    // Bytes per second: stereo at 48000 Hz has a block of 4 and gives 192000.
    Put32(&h, static_cast<uint32_t>(a.sampleRate) * blockAlign);
    Put16(&h, blockAlign);
    Put16(&h, 16);
    if (extensible) {
        Put16(&h, 22);
        Put16(&h, 16);
        Put32(&h, static_cast<uint32_t>(a.channelMask & 0x3FFFF));
        // KSDATAFORMAT_SUBTYPE_PCM
        static const unsigned char kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.append(reinterpret_cast<const char*>(kPcm), 16);
    }
    h += "data";
    Put32(&h, unknown ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
    return h;
}

int64_t ServedSampleCount(const VideoInfo& v, const AudioInfo& a) {
    int64_t pictures = 0;
    // The picture length in samples is frameCount·fpsDen·sampleRate/fpsNum, rounded to nearest. It
    // is computed in 128 bits so the product cannot overflow. For example, 250 frames at 25/1 and
    // 48000 Hz give 480000.
    if (v.fpsNum > 0 && v.frameCount > 0 && a.sampleRate > 0)
        pictures = static_cast<int64_t>(
            (static_cast<__int128>(v.frameCount) * v.fpsDen * a.sampleRate + v.fpsNum / 2) /
            v.fpsNum);
    return std::max(a.sampleCount, pictures);
}

}  // namespace tv::fs
