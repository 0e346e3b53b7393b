#include "companion/notes.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/library_output.h"
#include "companion/model_files.h"
#include "ggml-backend.h"
#include "llama.h"

namespace morva {

namespace {

using Clock = std::chrono::steady_clock;

// The notes of one generation may not run on without end.
constexpr int kMostOutputTokens = 1024;
// The context asked for: the locked model reads 32k tokens, but its memory grows with the
// context and a part of 8k tokens keeps a laptop's memory use small.
constexpr uint32_t kContextTokens = 8192;
// The prompt's own words and the chat template's marks, beside the transcript.
constexpr int kPromptOverhead = 256;

// The grammar of the answer: exactly {"title": string, "notes": string}.
constexpr const char* kNotesGrammar =
    R"(root ::= ws "{" ws "\"title\"" ws ":" ws str ws "," ws "\"notes\"" ws ":" ws str ws "}"
ws ::= [ \t\n]{0,4}
str ::= "\"" chr* "\""
chr ::= [^"\\\x00-\x1f] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F])
)";

constexpr const char* kSections =
    "Write a short title for the meeting (at most eight words) and notes in Markdown with three "
    "sections: \"## Decisions\" (what was decided), \"## Open questions\" (what is still open) and "
    "\"## Next steps\" (who does what next, when the transcript says so). Use only what is said; "
    "write \"None.\" under a section with nothing in it. Answer with a JSON object "
    "{\"title\": \"...\", \"notes\": \"...\"}.";

// Threads for a model file: the machine's share (default_threads), but one per 256 MB of
// model at least: the threads meet after every step of the model, and for a small model
// those meetings cost more than the work they share (a 3 MB model took 7 s on four threads
// of a busy machine, 0.4 s on one).
int threads_for(const std::filesystem::path& model) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(model, ec);
  const int by_size = ec ? 1 : static_cast<int>(size / (256u << 20)) + 1;
  return std::min(default_threads(), by_size);
}

std::string g_log;  // the notes runtime's warnings and errors, last ones kept

void on_log(ggml_log_level level, const char* text, void* debug) {
  if (debug) {
    std::fputs(text, stderr);
    return;
  }
  if (level < GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_CONT) return;
  g_log += text;
  if (g_log.size() > 2000) g_log.erase(0, g_log.size() - 2000);
}

std::string said() {
  std::string s = g_log;
  for (char& c : s)
    if (c == '\n') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? s : " (the library said: " + s + ")";
}

struct Notes {
  std::string title;
  std::string notes;
};

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

class Writer {
 public:
  Writer(llama_model* model, llama_context* ctx, Clock::time_point deadline)
      : model_(model), ctx_(ctx), vocab_(llama_model_get_vocab(model)), deadline_(deadline) {}

  std::vector<llama_token> tokenize(const std::string& text, bool special) const {
    std::vector<llama_token> out(text.size() + 16);
    int n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), out.data(),
                           static_cast<int32_t>(out.size()), special, special);
    if (n < 0) {
      out.resize(static_cast<size_t>(-n));
      n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), out.data(),
                         static_cast<int32_t>(out.size()), special, special);
    }
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }

  std::expected<std::string, std::string> chat(const std::string& user) const {
    const char* tmpl = llama_model_chat_template(model_, nullptr);
    llama_chat_message msg{"user", user.c_str()};
    std::vector<char> buf(user.size() * 2 + 1024);
    int n = llama_chat_apply_template(tmpl, &msg, 1, true, buf.data(), static_cast<int32_t>(buf.size()));
    if (n > static_cast<int>(buf.size())) {
      buf.resize(static_cast<size_t>(n));
      n = llama_chat_apply_template(tmpl, &msg, 1, true, buf.data(), static_cast<int32_t>(buf.size()));
    }
    if (n < 0)
      return std::unexpected(std::string("the notes model's chat template is not one the notes runtime knows"));
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  // One answer to `user`; nullopt when the clock ran out first.
  std::expected<std::optional<Notes>, std::string> answer(const std::string& user) {
    auto prompt = chat(user);
    if (!prompt) return std::unexpected(prompt.error());
    std::vector<llama_token> tokens = tokenize(*prompt, true);
    const int room = static_cast<int>(llama_n_ctx(ctx_)) - kMostOutputTokens;
    if (static_cast<int>(tokens.size()) > room)
      return std::unexpected("a part of the transcript is too long for the notes model (" +
                             std::to_string(tokens.size()) + " tokens)");
    llama_memory_clear(llama_get_memory(ctx_), true);
    std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* grammar = llama_sampler_init_grammar(vocab_, kNotesGrammar, "root");
    if (!grammar) return std::unexpected("the notes grammar was refused" + said());
    llama_sampler_chain_add(chain.get(), grammar);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.9f, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.3f));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(1234));

    const int batch = static_cast<int>(llama_n_batch(ctx_));
    for (size_t at = 0; at < tokens.size(); at += static_cast<size_t>(batch)) {
      if (Clock::now() >= deadline_) return std::optional<Notes>{};
      const int n = static_cast<int>(std::min(tokens.size() - at, static_cast<size_t>(batch)));
      if (llama_decode(ctx_, llama_batch_get_one(tokens.data() + at, n)) != 0)
        return std::unexpected("the notes model failed on the transcript" + said());
    }
    std::string text;
    for (int produced = 0; produced < kMostOutputTokens; ++produced) {
      if (Clock::now() >= deadline_) return std::optional<Notes>{};
      llama_token t = llama_sampler_sample(chain.get(), ctx_, -1);
      if (llama_vocab_is_eog(vocab_, t)) break;
      char piece[256];
      const int k = llama_token_to_piece(vocab_, t, piece, sizeof piece, 0, false);
      if (k > 0) text.append(piece, static_cast<size_t>(k));
      if (llama_decode(ctx_, llama_batch_get_one(&t, 1)) != 0)
        return std::unexpected("the notes model failed while writing" + said());
    }
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    Notes out;
    if (doc.is_object() && doc.contains("notes") && doc["notes"].is_string()) {
      out.notes = doc["notes"];
      if (doc.contains("title") && doc["title"].is_string()) out.title = doc["title"];
    } else {
      // Cut off at the output's limit: the text is still what the model wrote.
      out.notes = text;
    }
    return std::optional<Notes>{out};
  }

  int prompt_room() const { return static_cast<int>(llama_n_ctx(ctx_)) - kMostOutputTokens - kPromptOverhead; }

 private:
  llama_model* model_;
  llama_context* ctx_;
  const llama_vocab* vocab_;
  Clock::time_point deadline_;
};

// Groups `lines` into parts of at most `room` tokens each (a line longer than that is a
// part of its own, cut by the tokenizer's count).
std::vector<std::string> parts_of(const Writer& w, const std::vector<std::string>& lines, int room) {
  std::vector<std::string> parts;
  std::string part;
  int used = 0;
  for (const std::string& line : lines) {
    const int n = static_cast<int>(w.tokenize(line, false).size()) + 1;
    if (used + n > room && !part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
      used = 0;
    }
    part += line;
    part += '\n';
    used += n;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  return lines;
}

std::string print(const Notes& n) {
  nlohmann::ordered_json doc;
  doc["title"] = n.title;
  doc["notes"] = n.notes;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Notes of the whole from notes of its parts, in rounds while they do not fit in one prompt.
std::expected<Notes, std::string> merge(Writer& w, std::vector<Notes> notes) {
  while (notes.size() > 1) {
    std::vector<std::string> texts;
    for (const Notes& n : notes) texts.push_back("### " + n.title + "\n" + n.notes);
    const std::vector<std::string> groups = parts_of(w, texts, w.prompt_room());
    std::vector<Notes> next;
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::string user = std::string(
                                   "Below are the notes of consecutive parts of one meeting. Merge them into the "
                                   "notes of the whole meeting. ") +
                               kSections + "\n\nNotes of the parts:\n" + groups[i];
      auto got = w.answer(user);
      if (!got) return std::unexpected(got.error());
      if (!*got) {
        // Out of time: what is not merged yet is kept as it is, one part after another.
        Notes joined{notes.front().title, {}};
        for (const Notes& n : next) joined.notes += n.notes + "\n\n";
        for (const Notes& n : notes) joined.notes += n.notes + "\n\n";
        return joined;
      }
      next.push_back(**got);
    }
    // A round that cannot shrink the list would loop for ever.
    if (next.size() >= notes.size()) break;
    notes = std::move(next);
  }
  return notes.front();
}

}  // namespace

int default_threads() {
  // The cores this process may run on: a run pinned to some cores (taskset, a container's
  // cpuset) shares those, not the machine's.
  unsigned n = 0;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) n = static_cast<unsigned>(CPU_COUNT(&allowed));
  if (n == 0) n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n / 2, 1u, 4u));
}

std::expected<std::string, std::string> write_notes(const NotesOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.budget;
  std::ifstream in(options.transcript, std::ios::binary);
  if (!in) return std::unexpected("cannot read transcript " + options.transcript.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> lines = lines_of(text.str());
  if (lines.empty()) return std::unexpected("transcript " + options.transcript.string() + " has no words");

  const std::filesystem::path model_file = notes_model_file(options.models);
  if (auto ok = check_gguf(model_file); !ok)
    return std::unexpected("notes model file " + model_file.string() + " " + ok.error());

  llama_log_set(on_log, options.debug ? reinterpret_cast<void*>(1) : nullptr);
  LibraryStep step("writing the notes", !options.debug);
  ggml_backend_load_all_from_path(options.runtime_dir.c_str());
  if (ggml_backend_dev_count() == 0)
    return std::unexpected("no CPU back end of the notes runtime in " + options.runtime_dir.string() + said());
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(model_file.c_str(), mp));
  if (!model) return std::unexpected("notes model file " + model_file.string() + " cannot be loaded" + said());

  llama_context_params cp = llama_context_default_params();
  const int trained = llama_model_n_ctx_train(model.get());
  cp.n_ctx = trained > 0 ? std::min<uint32_t>(kContextTokens, static_cast<uint32_t>(trained)) : kContextTokens;
  cp.n_batch = 512;
  cp.n_threads = cp.n_threads_batch = options.threads > 0 ? options.threads : threads_for(model_file);
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model.get(), cp));
  if (!ctx) return std::unexpected("the notes model has no room to run" + said());

  Writer w(model.get(), ctx.get(), deadline);
  std::vector<Notes> notes;
  for (const std::string& part : parts_of(w, lines, w.prompt_room())) {
    const std::string user = std::string("Below is the transcript of a meeting") +
                             (notes.empty() ? "" : " (a later part)") + ". " + kSections + "\n\nTranscript:\n" + part;
    auto got = w.answer(user);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;  // out of time: the parts written so far make the notes
    notes.push_back(**got);
  }
  if (notes.empty())
    return std::unexpected("the notes model wrote nothing within " + std::to_string(options.budget.count()) + " s");
  auto whole = merge(w, std::move(notes));
  if (!whole) return std::unexpected(whole.error());
  return print(*whole);
}

}  // namespace morva
