#pragma once

// The AviSynth C interface, as far as our frame server library (tools/libavisynth.so) offers it
// and its clients (Debian's x264 with its `avs` demuxer, tools/wavi, the start-up check) use it.
// The names, numbers and structure layouts are the interface's; the declarations are our own.
// Every function is a plain C function with the platform's default calling convention.

#include <stdint.h>

extern "C" {

// Interface versions: 2 is the first with YV12 (2.5), 6 the last classic one (2.6).
enum {
    AVS_INTERFACE_25 = 2,
    AVS_INTERFACE_26 = 6,
};

// Planes of a frame, for avs_get_pitch_p, avs_get_read_ptr_p and friends.
enum {
    AVS_PLANAR_Y = 1 << 0,
    AVS_PLANAR_U = 1 << 1,
    AVS_PLANAR_V = 1 << 2,
    AVS_PLANAR_ALIGNED = 1 << 3,
    AVS_PLANAR_Y_ALIGNED = AVS_PLANAR_Y | AVS_PLANAR_ALIGNED,
    AVS_PLANAR_U_ALIGNED = AVS_PLANAR_U | AVS_PLANAR_ALIGNED,
    AVS_PLANAR_V_ALIGNED = AVS_PLANAR_V | AVS_PLANAR_ALIGNED,
};

// Pixel types (AVS_VideoInfo::pixel_type): property bits and the one type we serve, YV12.
enum : unsigned {
    AVS_CS_BGR = 1u << 28,
    AVS_CS_YUV = 1u << 29,
    AVS_CS_INTERLEAVED = 1u << 30,
    AVS_CS_PLANAR = 1u << 31,
    AVS_CS_VPLANEFIRST = 1u << 3,
    AVS_CS_SUB_WIDTH_2 = 0u,
    AVS_CS_SUB_HEIGHT_2 = 0u,
    AVS_CS_SAMPLE_BITS_8 = 0u,
    AVS_CS_SAMPLE_BITS_MASK = 7u << 16,
    AVS_CS_SUB_WIDTH_MASK = 7u,
    AVS_CS_SUB_HEIGHT_MASK = 7u << 8,
    AVS_CS_PLANAR_MASK = AVS_CS_PLANAR | AVS_CS_INTERLEAVED | AVS_CS_YUV | AVS_CS_BGR | (1u << 27) |
                         AVS_CS_SAMPLE_BITS_MASK | AVS_CS_SUB_WIDTH_MASK | AVS_CS_SUB_HEIGHT_MASK,
    AVS_CS_PLANAR_FILTER = ~(AVS_CS_VPLANEFIRST | (1u << 4)),
    AVS_CS_YV12 = AVS_CS_PLANAR | AVS_CS_YUV | AVS_CS_VPLANEFIRST | AVS_CS_SUB_WIDTH_2 |
                  AVS_CS_SUB_HEIGHT_2 | AVS_CS_SAMPLE_BITS_8,
};

// Audio sample types (AVS_VideoInfo::sample_type).
enum {
    AVS_SAMPLE_INT16 = 1 << 1,
};

// Image type bits (AVS_VideoInfo::image_type).
enum {
    AVS_IT_BFF = 1 << 0,
    AVS_IT_TFF = 1 << 1,
    AVS_IT_FIELDBASED = 1 << 2,
    AVS_IT_HAS_CHANNELMASK = 1 << 3,
};

typedef struct AVS_Clip AVS_Clip;                            // a reference to a clip
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;  // one client's session
typedef struct AVS_VideoFrame AVS_VideoFrame;                // a reference to one picture

typedef struct AVS_VideoInfo {
    int width, height;  // width 0: no video
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;  // 0: no audio
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

// A value: type 'c' clip, 'b' bool, 'i' int, 'f' float, 's' string, 'a' array, 'e' error,
// 'v' void. Clip values hold a reference that avs_release_value gives back; strings and error
// texts that the library returns stay valid until the environment is deleted.
typedef struct AVS_Value AVS_Value;
struct AVS_Value {
    short type;
    short array_size;
    union {
        void* clip;
        char boolean;
        int integer;
        float floating_pt;
        const char* string;
        const AVS_Value* array;
        int64_t longlong;
        double double_pt;
    } d;
};

// The functions the library exports.
AVS_ScriptEnvironment* avs_create_script_environment(int version);
void avs_delete_script_environment(AVS_ScriptEnvironment*);
const char* avs_get_error(AVS_ScriptEnvironment*);  // null when there is none
int avs_function_exists(AVS_ScriptEnvironment*, const char* name);
AVS_Value avs_invoke(AVS_ScriptEnvironment*, const char* name, AVS_Value args,
                     const char** arg_names);
void avs_release_value(AVS_Value);
void avs_copy_value(AVS_Value* dest, AVS_Value src);

AVS_Clip* avs_take_clip(AVS_Value, AVS_ScriptEnvironment*);
void avs_set_to_clip(AVS_Value*, AVS_Clip*);
AVS_Clip* avs_copy_clip(AVS_Clip*);
void avs_release_clip(AVS_Clip*);
const char* avs_clip_get_error(AVS_Clip*);  // the last call's error on this clip, or null
const AVS_VideoInfo* avs_get_video_info(AVS_Clip*);
int avs_get_version(AVS_Clip*);
AVS_VideoFrame* avs_get_frame(AVS_Clip*, int n);  // null on error (see avs_clip_get_error)
int avs_get_parity(AVS_Clip*, int n);
int avs_get_audio(AVS_Clip*, void* buf, int64_t start, int64_t count);  // 0, or -1 on error

void avs_release_video_frame(AVS_VideoFrame*);
AVS_VideoFrame* avs_copy_video_frame(AVS_VideoFrame*);
int avs_get_pitch_p(const AVS_VideoFrame*, int plane);
int avs_get_row_size_p(const AVS_VideoFrame*, int plane);
int avs_get_height_p(const AVS_VideoFrame*, int plane);
const uint8_t* avs_get_read_ptr_p(const AVS_VideoFrame*, int plane);

int avs_is_yv24(const AVS_VideoInfo*);
int avs_is_yv16(const AVS_VideoInfo*);
int avs_is_yv12(const AVS_VideoInfo*);
int avs_is_yv411(const AVS_VideoInfo*);
int avs_is_y8(const AVS_VideoInfo*);
int avs_is_rgb48(const AVS_VideoInfo*);
int avs_is_rgb64(const AVS_VideoInfo*);
int avs_is_yuv444p16(const AVS_VideoInfo*);
int avs_is_yuv422p16(const AVS_VideoInfo*);
int avs_is_yuv420p16(const AVS_VideoInfo*);
int avs_is_y16(const AVS_VideoInfo*);
int avs_is_444(const AVS_VideoInfo*);
int avs_is_422(const AVS_VideoInfo*);
int avs_is_420(const AVS_VideoInfo*);
int avs_is_y(const AVS_VideoInfo*);
int avs_bits_per_component(const AVS_VideoInfo*);
int avs_bytes_from_pixels(const AVS_VideoInfo*, int pixels);

}  // extern "C"

// The environment variable through which a client asks for the video in other colours: three
// ITU-T H.273 code points "MATRIX,PRIMARIES,TRANSFER" (2 keeps that part as the clip has it).
// Read by "Import"; tools/x264 sets it for Debian's x264 from --colormatrix, --colorprim and
// --transfer.
inline constexpr const char* kAvsColoursVariable = "TESSAVEL_AVS_COLOURS";

// The environment variable through which a client learns of failed reads: the number of an
// open descriptor to which the library writes one line for every frame or audio read that
// failed. x264 ends its encoding at such a frame and still succeeds; tools/x264 reads this so
// that it keeps no shortened output.
inline constexpr const char* kAvsFailuresVariable = "TESSAVEL_AVS_FAILURES_FD";
