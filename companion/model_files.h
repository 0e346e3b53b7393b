#pragma once
// The model files of the model lock under the models folder, and the checks made before a
// library sees them: the libraries name no file when one is missing or damaged (or stop the
// process), so each file is looked at first and a fault names it.
#include <expected>
#include <filesystem>
#include <string>

namespace morva {

namespace fs = std::filesystem;

struct SpeechModelFiles {
  fs::path encoder, decoder, joiner, tokens;  // the NeMo transducer
  fs::path segmentation, embedding;           // the speaker diarization
};

// Where the lock installs them under `models`.
SpeechModelFiles speech_model_files(const fs::path& models);
fs::path notes_model_file(const fs::path& models);

// "speech model file {path} is missing" / "... cannot be read: {reason}" / "... is not a
// file" / "... is damaged: {what}" for the first file at fault.
std::expected<void, std::string> check_speech_models(const SpeechModelFiles& files);

// An ONNX file must be a whole protocol-buffer message: its top-level fields are walked to
// the last byte, which finds a truncated file or one of other bytes. Fails with the reason.
std::expected<void, std::string> check_onnx(const fs::path& path);
// tokens.txt: every line "symbol id" with a whole id, at least one line.
std::expected<void, std::string> check_tokens(const fs::path& path);
// A GGUF file starts with its magic and a version the notes runtime reads (2 or 3).
std::expected<void, std::string> check_gguf(const fs::path& path);

}  // namespace morva
