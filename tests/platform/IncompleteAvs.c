/* A library that passes for the frame server by its file name and the functions our own tools
   call, but lacks the pixel type tests and frame accessors that x264 looks up (avs_is_yv24,
   avs_get_pitch_p, ...). For the start-up check's tests. */
#include <stdint.h>

typedef struct {
    short type, array_size;
    union {
        void* clip;
        int integer;
        float floating_pt;
        const char* string;
        int64_t longlong;
    } d;
} Value;

void* avs_create_script_environment(int version) { (void)version; return 0; }
void avs_delete_script_environment(void* env) { (void)env; }
const char* avs_get_error(void* env) { (void)env; return 0; }
int avs_function_exists(void* env, const char* name) { (void)env; (void)name; return 0; }
Value avs_invoke(void* env, const char* name, Value args, const char** names) {
    (void)env; (void)name; (void)args; (void)names;
    Value v = {'e', 0, {0}};
    v.d.string = "not here";
    return v;
}
void avs_release_value(Value v) { (void)v; }
void* avs_take_clip(Value v, void* env) { (void)v; (void)env; return 0; }
void avs_release_clip(void* clip) { (void)clip; }
const char* avs_clip_get_error(void* clip) { (void)clip; return 0; }
const void* avs_get_video_info(void* clip) { (void)clip; return 0; }
void* avs_get_frame(void* clip, int n) { (void)clip; (void)n; return 0; }
void avs_release_video_frame(void* frame) { (void)frame; }
int avs_get_audio(void* clip, void* buf, int64_t start, int64_t count) {
    (void)clip; (void)buf; (void)start; (void)count;
    return -1;
}
