/* The recorder page's MP3 encoder: LAME's library behind a small interface of our own, compiled
 * to WebAssembly (build.sh). Every encoder is set up the one way the recorder's stream needs:
 * MPEG-1 Layer III at the given rate and constant bit rate, mono or plain stereo (never joint
 * stereo, so the microphone on the left and the system sound on the right stay apart), no ID3
 * tag, no leading Xing/Info frame, and the bit reservoir off, so that every frame carries its own
 * audio and two streams joined byte by byte decode as one. */
#include <lame.h>
#include <stdarg.h>
#include <stdlib.h>

/* The most frames one call may hand in; the page splits longer blocks. */
#define MAX_FRAMES 8192
/* LAME's own worst case for MAX_FRAMES frames: 1.25 x frames + 7200 bytes. */
#define OUT_BYTES (MAX_FRAMES + MAX_FRAMES / 4 + 7200)

typedef struct vorn_mp3 {
  lame_t lame;
  short left[MAX_FRAMES];
  short right[MAX_FRAMES];
  unsigned char out[OUT_BYTES];
} vorn_mp3;

/* LAME reports to standard error, which a page does not have. */
static void quiet(const char* format, va_list args) {
  (void)format;
  (void)args;
}

__attribute__((export_name("vorn_mp3_open"))) vorn_mp3* vorn_mp3_open(int channels, int rate, int kbps, int quality) {
  vorn_mp3* self = calloc(1, sizeof(vorn_mp3));
  if (!self) return 0;
  lame_t lame = lame_init();
  if (!lame) {
    free(self);
    return 0;
  }
  lame_set_errorf(lame, quiet);
  lame_set_debugf(lame, quiet);
  lame_set_msgf(lame, quiet);
  lame_set_num_channels(lame, channels);
  lame_set_in_samplerate(lame, rate);
  lame_set_out_samplerate(lame, rate);
  lame_set_VBR(lame, vbr_off);
  lame_set_brate(lame, kbps);
  lame_set_mode(lame, channels == 2 ? STEREO : MONO);
  lame_set_disable_reservoir(lame, 1);
  lame_set_bWriteVbrTag(lame, 0);
  lame_set_write_id3tag_automatic(lame, 0);
  lame_set_quality(lame, quality);
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    free(self);
    return 0;
  }
  self->lame = lame;
  return self;
}

__attribute__((export_name("vorn_mp3_left"))) short* vorn_mp3_left(vorn_mp3* self) { return self->left; }
__attribute__((export_name("vorn_mp3_right"))) short* vorn_mp3_right(vorn_mp3* self) { return self->right; }
__attribute__((export_name("vorn_mp3_out"))) unsigned char* vorn_mp3_out(vorn_mp3* self) { return self->out; }
__attribute__((export_name("vorn_mp3_max_frames"))) int vorn_mp3_max_frames(void) { return MAX_FRAMES; }

/* Encodes `frames` frames from the input buffers (the right one only in stereo); answers the
 * bytes written to the output buffer, or a negative LAME error. */
__attribute__((export_name("vorn_mp3_encode"))) int vorn_mp3_encode(vorn_mp3* self, int frames) {
  if (frames < 0 || frames > MAX_FRAMES) return -1;
  return lame_encode_buffer(self->lame, self->left, self->right, frames, self->out, OUT_BYTES);
}

/* Ends the stream: the last frames into the output buffer. */
__attribute__((export_name("vorn_mp3_flush"))) int vorn_mp3_flush(vorn_mp3* self) {
  return lame_encode_flush(self->lame, self->out, OUT_BYTES);
}

__attribute__((export_name("vorn_mp3_close"))) void vorn_mp3_close(vorn_mp3* self) {
  lame_close(self->lame);
  free(self);
}
