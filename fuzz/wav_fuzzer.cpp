// neroAacEnc's WAV reader: opens the input as a WAV with and without -ignorelength and decodes
// every packet, as the encoder does before it converts the samples.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "tools/neroAacEnc/WavInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::InputFile file(data, size, ".wav");
    for (bool ignoreLength : {false, true}) {
        tv::nero::WavInput in;
        std::string error;
        if (!tv::nero::OpenWav(file.Path(), "input", ignoreLength, &in, &error))
            continue;
        tv::av::PacketPtr pkt = tv::av::MakePacket();
        tv::av::FramePtr frame = tv::av::MakeFrame();
        for (int n = 0; n < 100000 && av_read_frame(in.format.get(), pkt.get()) >= 0; ++n) {
            avcodec_send_packet(in.decoder.get(), pkt.get());
            av_packet_unref(pkt.get());
            while (avcodec_receive_frame(in.decoder.get(), frame.get()) >= 0)
                av_frame_unref(frame.get());
        }
    }
    return 0;
}
