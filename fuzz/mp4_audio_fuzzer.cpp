// MP4Box's .m4a/MP4 source: opens the file for its audio track, sets up the output streams of an
// MP4 writer (nothing written) and reads every packet.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "media/AvObjects.h"
#include "tools/MP4Box/Mp4Source.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fuzz::InputFile file(data, size, ".m4a");
    for (bool audioOnly : {true, false}) {
        tv::mp4box::Mp4Source source(file.Path(), audioOnly);
        std::string error;
        if (!source.Open(&error))
            continue;
        tv::av::OutputFormatPtr oc;
        if (tv::av::AllocOutput(&oc, "mp4", "file:/dev/null") < 0)
            continue;
        if (!source.AddStreams(oc.get(), &error))
            continue;
        tv::av::PacketPtr pkt = tv::av::MakePacket();
        for (int n = 0; n < 100000 && source.Read(pkt.get(), oc.get(), &error); ++n)
            av_packet_unref(pkt.get());
    }
    return 0;
}
