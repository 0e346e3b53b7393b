/*
 * Drives a speech library through function pointers found at run time, turning samples into
 * speaker turns, words and voice vectors. load must come first: it opens the library, checks its
 * release and fills the Api table that later calls go through. open then creates the recogniser,
 * the diarizations and the embedding extractor, which stay in the object until its destructor
 * hands them back. diarize, recognize and embed use these handles, copy what the library returns
 * into our own types and free the library's memory before they return. Failures come back as text
 * in std::expected, and what the library throws in a guarded call becomes such text too.
 */
#include "companion/speech_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "companion/library_output.h"

namespace morva {

namespace {

// The leading fields of the configurations of release 2.0.3, in its order.
struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
// Order and width of the fields are the contract with the library, so those that open leaves zero
// must stay as placeholders. With 8-byte pointers, the nine before whisper_tail_paddings take 72
// bytes and the three integers end at 84; the compiler pads to 88, where tdnn starts. Dropping an
// unused field would shift tokens and the rest.
struct OfflineModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
  const char* paraformer;
  const char* nemo_ctc;
  const char* whisper_encoder;
  const char* whisper_decoder;
  const char* whisper_language;
  const char* whisper_task;
  int32_t whisper_tail_paddings;
  int32_t whisper_token_timestamps;
  int32_t whisper_segment_timestamps;
  const char* tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
};
struct OfflineRecognizerConfig {
  // The features come first and take 8 bytes, so the model's pointers follow at offset 8 without
  // padding.
  FeatureConfig feat;
  OfflineModelConfig model;
};
// A structure of its own in the library: padded to 16 bytes before the fields after it.
struct PyannoteConfig {
  const char* model;
  float window_shift_ratio;
};
struct DiarizationConfig {
  PyannoteConfig segmentation;
  // Starts at offset 16 with 8-byte pointers, because the nested structure above is padded. Were
  // its two fields written out here directly, this one would land at 12 and the library would read
  // each later setting from the wrong place.
  int32_t segmentation_threads;
  int32_t segmentation_debug;
  const char* segmentation_provider;
  const char* embedding;
  int32_t embedding_threads;
  int32_t embedding_debug;
  const char* embedding_provider;
  int32_t num_clusters;
  float threshold;
  // Not set by open, so it stays 0; it is declared to keep the two durations after it at their
  // offsets.
  int32_t compute_confidence;
  float min_duration_on;
  float min_duration_off;
};
struct EmbeddingConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
// Read from an array the library allocates, so the size must match too, not just the leading
// fields: diarize steps from one segment to the next by these 16 bytes. The spare room that
// protects the configurations is no help here.
struct DiarizationSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;
};

// Room for every field a later release may append.
constexpr size_t kConfigRoom = 64 * 1024;

// The diarization's tuning: clusters found by distance, short blips dropped, short pauses
// of one speaker bridged.
constexpr float kClusterThreshold = 0.5f;
// In seconds, like the one below: a 0.1 s blip is dropped, and a 0.25 s pause within one speaker's
// talk is bridged.
constexpr float kMinDurationOn = 0.2f;
constexpr float kMinDurationOff = 0.3f;
// The segmentation reads 10 s windows; each starts this share of a window after the last.
// Half a window (the library's default is a tenth) keeps an overlap for the turns across a
// window's edge at a fifth of the work: the features of every window are computed anew.
constexpr float kWindowShift = 0.5f;

}  // namespace

// The signatures are written by hand, and dlsym gives a bare address, so neither compiler nor
// loader notices a wrong one; the exact release check in load is what ties them to the library.
// Handles are opaque const void pointers of several kinds, which the compiler cannot tell apart
// either.
struct SpeechRuntime::Api {
  const char* (*version)();
  const void* (*create_recognizer)(const void*);
  void (*destroy_recognizer)(const void*);
  const void* (*create_stream)(const void*);
  void (*destroy_stream)(const void*);
  void (*accept)(const void*, int32_t, const float*, int32_t);
  void (*decode)(const void*, const void*);
  const char* (*result_json)(const void*);
  // Memory the library hands out goes back through its own matching function, not through free or
  // delete, as it may come from another allocator.
  void (*free_json)(const char*);
  const void* (*create_diarization)(const void*);
  void (*destroy_diarization)(const void*);
  int32_t (*diarization_rate)(const void*);
  const void* (*process)(const void*, const float*, int32_t);
  int32_t (*segment_count)(const void*);
  const DiarizationSegment* (*sorted_segments)(const void*);
  void (*free_segments)(const DiarizationSegment*);
  void (*free_result)(const void*);
  const void* (*create_embedding)(const void*);
  void (*destroy_embedding)(const void*);
  int32_t (*embedding_dim)(const void*);
  const void* (*embedding_stream)(const void*);
  // The embedding takes its audio through a different kind of stream than the recogniser, with
  // accept and destroy functions of its own; the two kinds must not be mixed.
  void (*stream_accept)(const void*, int32_t, const float*, int32_t);
  void (*stream_finished)(const void*);
  void (*destroy_online_stream)(const void*);
  int32_t (*embedding_ready)(const void*, const void*);
  const float* (*compute_embedding)(const void*, const void*);
  void (*free_embedding)(const float*);
};

namespace {

// F is deduced from the Api field, so the address takes that field's signature. Only the first
// name not found is kept, which lets load bind a whole list and test once at the end: with the
// second and fifth absent, the message names the second.
template <typename F>
bool bind(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

// Runs a library call, turning what it throws into our message.
template <typename F>
auto guarded(std::string_view what, F&& call) -> std::expected<decltype(call()), std::string> {
  // Only exceptions become errors here. A null handle returned by the call counts as a value, so
  // callers that create something test twice: the expected, then the pointer in it.
  try {
    return call();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(what) + ": " + e.what());
  } catch (...) {
    return std::unexpected(std::string(what) + ": unknown error in the speech runtime");
  }
}

// The same in a step of its own, whose library output the message quotes.
template <typename F>
auto guarded(const LibraryStep& step, std::string_view what, F&& call) -> std::expected<decltype(call()), std::string> {
  // The first argument is no LibraryStep, so this picks the overload above and does not call
  // itself.
  auto out = guarded(what, std::forward<F>(call));
  if (!out) return std::unexpected(step.explain(out.error()));
  return out;
}

}  // namespace

std::expected<std::unique_ptr<SpeechRuntime>, std::string> SpeechRuntime::load(const std::filesystem::path& dir) {
  const std::filesystem::path so = dir / "libsherpa-onnx-c-api.so";
  // RTLD_NOW resolves the library's functions here, so one that cannot be resolved fails the load
  // and not a later call in mid-recording. RTLD_LOCAL keeps its symbols out of the lookups of
  // libraries loaded afterwards.
  void* lib = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::unexpected(std::string("speech runtime not found: ") + ::dlerror());
  std::unique_ptr<SpeechRuntime> rt(new SpeechRuntime);
  rt->library_ = lib;
  // From here on a failed return destroys rt, whose handles are still null, so the destructor
  // calls nothing through a half-filled table.
  rt->api_ = std::make_unique<Api>();
  Api& a = *rt->api_;
  std::string missing;
  // Bound and compared before the rest, so that another release is reported by its version and not
  // by whichever function it happens to lack.
  bind(lib, "SherpaOnnxGetVersionStr", a.version, missing);
  if (!a.version) return std::unexpected("speech runtime " + so.string() + " has no SherpaOnnxGetVersionStr");
  const char* found = a.version();
  // An exact match: 2.0.4 is refused as 1.9 would be, since the structures above hold for one
  // release only.
  if (!found || std::strcmp(found, kSpeechRuntimeVersion) != 0)
    return std::unexpected(std::string("speech runtime ") + (found ? found : "(no version)") +
                           " found, this companion needs " + kSpeechRuntimeVersion);
  bind(lib, "SherpaOnnxCreateOfflineRecognizer", a.create_recognizer, missing);
  bind(lib, "SherpaOnnxDestroyOfflineRecognizer", a.destroy_recognizer, missing);
  bind(lib, "SherpaOnnxCreateOfflineStream", a.create_stream, missing);
  bind(lib, "SherpaOnnxDestroyOfflineStream", a.destroy_stream, missing);
  bind(lib, "SherpaOnnxAcceptWaveformOffline", a.accept, missing);
  bind(lib, "SherpaOnnxDecodeOfflineStream", a.decode, missing);
  bind(lib, "SherpaOnnxGetOfflineStreamResultAsJson", a.result_json, missing);
  bind(lib, "SherpaOnnxDestroyOfflineStreamResultJson", a.free_json, missing);
  bind(lib, "SherpaOnnxCreateOfflineSpeakerDiarization", a.create_diarization, missing);
  bind(lib, "SherpaOnnxDestroyOfflineSpeakerDiarization", a.destroy_diarization, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", a.diarization_rate, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationProcess", a.process, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", a.segment_count, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", a.sorted_segments, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", a.free_segments, missing);
  bind(lib, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", a.free_result, missing);
  bind(lib, "SherpaOnnxCreateSpeakerEmbeddingExtractor", a.create_embedding, missing);
  bind(lib, "SherpaOnnxDestroySpeakerEmbeddingExtractor", a.destroy_embedding, missing);
  bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDim", a.embedding_dim, missing);
  bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", a.embedding_stream, missing);
  bind(lib, "SherpaOnnxOnlineStreamAcceptWaveform", a.stream_accept, missing);
  bind(lib, "SherpaOnnxOnlineStreamInputFinished", a.stream_finished, missing);
  bind(lib, "SherpaOnnxDestroyOnlineStream", a.destroy_online_stream, missing);
  bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", a.embedding_ready, missing);
  bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", a.compute_embedding, missing);
  bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", a.free_embedding, missing);
  // Past this test no pointer in the table is null, so the methods call through it without
  // checking.
  if (!missing.empty()) return std::unexpected("speech runtime " + so.string() + " has no " + missing);
  return rt;
}

SpeechRuntime::~SpeechRuntime() {
  if (api_) {
    // Handles are null or absent when open was not called or stopped halfway; only what was
    // created is destroyed.
    if (recognizer_) api_->destroy_recognizer(recognizer_);
    for (const void* d : diarizations_) api_->destroy_diarization(d);
    if (embedding_) api_->destroy_embedding(embedding_);
  }
  // The library stays loaded: its static objects may still be torn down at exit.
}

std::expected<void, std::string> SpeechRuntime::open(const SpeechModelFiles& files, const SpeechSettings& settings) {
  if (auto ok = check_speech_models(files); !ok) return ok;
  recognizer_models_ = files.encoder.parent_path().string();
  // The configurations hold bare pointers into these strings, so they must outlive the create
  // calls below. A c_str() of a temporary string would dangle before the library read it.
  const std::string enc = files.encoder, dec = files.decoder, join = files.joiner, tok = files.tokens,
                    seg = files.segmentation, emb = files.embedding;

  // A vector zeroes its bytes, so a model path not set below reaches the library as a null
  // pointer.
  std::vector<unsigned char> rbuf(kConfigRoom, 0);
  auto* rc = reinterpret_cast<OfflineRecognizerConfig*>(rbuf.data());
  rc->feat = {kModelRate, 80};
  rc->model.encoder = enc.c_str();
  rc->model.decoder = dec.c_str();
  rc->model.joiner = join.c_str();
  rc->model.tokens = tok.c_str();
  rc->model.num_threads = settings.threads;
  rc->model.debug = settings.debug;
  rc->model.provider = "cpu";
  rc->model.model_type = "nemo_transducer";
  {
    // The block ends this step before the one for the speaker models begins, so each message
    // quotes the output of its own loading.
    LibraryStep step("loading the speech recogniser from " + files.encoder.parent_path().string(), !settings.debug);
    auto made = guarded(step, "the speech recogniser cannot load " + files.encoder.parent_path().string(),
                        [&] { return api_->create_recognizer(rbuf.data()); });
    if (!made) return std::unexpected(made.error());
    if (!*made)
      return std::unexpected(
          step.explain("the speech recogniser refused its models in " + files.encoder.parent_path().string()));
    recognizer_ = *made;
  }

  speaker_models_ = files.segmentation.string() + " and " + files.embedding.string();
  std::vector<unsigned char> dbuf(kConfigRoom, 0);
  auto* dc = reinterpret_cast<DiarizationConfig*>(dbuf.data());
  dc->segmentation.model = seg.c_str();
  // With 10 s windows and a share of 0.5, windows start at 0, 5 and 10 s, so audio away from the
  // ends is read twice; at a tenth it would be read ten times.
  dc->segmentation.window_shift_ratio = kWindowShift;
  dc->segmentation_threads = settings.threads;
  dc->segmentation_debug = settings.debug;
  dc->segmentation_provider = "cpu";
  dc->embedding = emb.c_str();
  dc->embedding_threads = settings.threads;
  dc->embedding_debug = settings.debug;
  dc->embedding_provider = "cpu";
  // No fixed number of speakers: the threshold below decides how many clusters remain.
  dc->num_clusters = -1;
  dc->threshold = kClusterThreshold;
  dc->min_duration_on = kMinDurationOn;
  dc->min_duration_off = kMinDurationOff;
  LibraryStep step("loading the speaker models " + speaker_models_, !settings.debug);
  // Two levels up from the segmentation file: for models/seg/model.onnx the message names models,
  // the folder above the model's own.
  const std::string cannot_load =
      "the speaker models cannot be loaded from " + files.segmentation.parent_path().parent_path().string();
  const std::string refused =
      "the speaker models were refused: " + files.segmentation.string() + ", " + files.embedding.string();
  // At least one diarization, even for a worker count of 0 or less. The position in diarizations_
  // is the worker number that diarize takes.
  for (int i = 0; i < std::max(settings.workers, 1); ++i) {
    auto made = guarded(step, cannot_load, [&] { return api_->create_diarization(dbuf.data()); });
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(step.explain(refused));
    // Stored before its rate is checked, so the destructor frees it if the check fails.
    diarizations_.push_back(*made);
    // process is given samples without a rate, so the library could not notice a mismatch there;
    // it has to be caught here.
    if (int rate = api_->diarization_rate(*made); rate != kModelRate)
      return std::unexpected("the speaker models want " + std::to_string(rate) + " Hz audio, not " +
                             std::to_string(kModelRate));
  }
  // The voices of the speakers found in one stretch of a recording, to know them again in
  // the next (the diarization keeps its own to itself).
  std::vector<unsigned char> ebuf(kConfigRoom, 0);
  auto* ec = reinterpret_cast<EmbeddingConfig*>(ebuf.data());
  ec->model = emb.c_str();
  ec->num_threads = settings.threads;
  ec->debug = settings.debug;
  ec->provider = "cpu";
  auto made = guarded(step, cannot_load, [&] { return api_->create_embedding(ebuf.data()); });
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(step.explain(refused));
  embedding_ = *made;
  return {};
}

std::expected<std::vector<Turn>, std::string> SpeechRuntime::diarize(size_t worker, const float* samples,
                                                                     size_t count) {
  std::vector<Turn> turns;
  // The library counts samples in 32 bits.
  if (count == 0 || count > static_cast<size_t>(INT32_MAX)) {
    // Empty audio is a success without turns. The upper limit, 2,147,483,647 samples, is some 37
    // hours at 16 kHz.
    if (count == 0) return turns;
    return std::unexpected(std::string("the recording is too long for the speaker models"));
  }
  // at() throws std::out_of_range for a worker number without a diarization. Two threads must not
  // share a number, since the diarization keeps state while it works.
  const void* diarization = diarizations_.at(worker);
  const std::string failed = "the speaker models " + speaker_models_ + " failed";
  auto result = guarded(failed, [&] { return api_->process(diarization, samples, static_cast<int32_t>(count)); });
  if (!result) return std::unexpected(result.error());
  // A null result is a failure, unlike a result with no segments, which gives an empty list below.
  if (!*result) return std::unexpected(failed);
  const int32_t n = api_->segment_count(*result);
  if (n > 0) {
    const DiarizationSegment* segs = api_->sorted_segments(*result);
    turns.reserve(static_cast<size_t>(n));
    // Copied by value, because the array is freed on the next line.
    for (int32_t i = 0; segs && i < n; ++i) turns.push_back({segs[i].start, segs[i].end, segs[i].speaker});
    if (segs) api_->free_segments(segs);
  }
  // Outside the test for segments, so a result without any is freed as well.
  api_->free_result(*result);
  return turns;
}

std::expected<Recognized, std::string> SpeechRuntime::recognize(const float* samples, size_t count) {
  return guarded("the speech recogniser failed with its models in " + recognizer_models_, [&] {
    const void* stream = api_->create_stream(recognizer_);
    api_->accept(stream, kModelRate, samples, static_cast<int32_t>(count));
    // The words are left in the stream: audio goes in first, then the decoding, and only then is
    // there a result to fetch.
    api_->decode(recognizer_, stream);
    const char* json = api_->result_json(stream);
    Recognized r;
    if (json) {
      // With exceptions off, malformed JSON gives a discarded value that is no object, so the text
      // stays empty and the call still succeeds. The transcription skips an empty text.
      const auto doc = nlohmann::json::parse(json, nullptr, false);
      if (doc.is_object()) {
        if (auto t = doc.find("text"); t != doc.end() && t->is_string()) r.text = *t;
        if (auto l = doc.find("lang"); l != doc.end() && l->is_string()) r.language = *l;
      }
      api_->free_json(json);
    }
    api_->destroy_stream(stream);
    return r;
  });
}

std::expected<std::vector<float>, std::string> SpeechRuntime::embed(const float* samples, size_t count) {
  const std::string failed = "the speaker embedding " + speaker_models_ + " failed";
  auto voice = guarded(failed, [&] {
    std::vector<float> v;
    const void* stream = api_->embedding_stream(embedding_);
    // In steps: the library appends each step to what it has not read yet, so one long
    // step would be copied again and again as it grows.
    for (size_t at = 0; at < count; at += kModelRate) {
      // One second a step, the last one shorter: 40,000 samples go in as 16,000, 16,000 and 8,000.
      const size_t n = std::min<size_t>(kModelRate, count - at);
      api_->stream_accept(stream, kModelRate, samples + at, static_cast<int32_t>(n));
    }
    // Tells the library that no more audio follows; it must come after the last step and before
    // asking whether an embedding is ready.
    api_->stream_finished(stream);
    // Too short a stretch for one embedding gives none: the caller treats it as a voice of
    // its own.
    if (api_->embedding_ready(embedding_, stream)) {
      const float* e = api_->compute_embedding(embedding_, stream);
      // The length comes from the extractor, as the returned pointer carries none; the values are
      // copied before they are freed.
      if (e) v.assign(e, e + api_->embedding_dim(embedding_));
      if (e) api_->free_embedding(e);
    }
    api_->destroy_online_stream(stream);
    return v;
  });
  if (!voice) return voice;
  double norm = 0;
  for (float x : *voice) norm += static_cast<double>(x) * x;
  // norm is still the sum of squares. An empty voice, one of zeros or one with a NaN or infinity
  // ends here as an empty vector, since dividing would spread NaN into later comparisons.
  if (norm <= 0 || !std::isfinite(norm)) return std::vector<float>{};
  // For example, {3, 4} has a sum of 25 and becomes {0.6, 0.8}, so a dot product of two voices is
  // the cosine of the angle between them.
  for (float& x : *voice) x = static_cast<float>(x / std::sqrt(norm));
  return voice;
}

}  // namespace morva
