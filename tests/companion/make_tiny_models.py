#!/usr/bin/python3
"""Writes tiny speech and notes models under the model lock's file names, for the tests of
morva-stt. They are wired by hand, neither trained nor random, so what they answer is known:

  recogniser (NeMo TDT transducer): a frame whose loudest mel band is loud enough emits the
      next word of "hello from the tiny test model"; quiet frames emit nothing.
  speaker segmentation (pyannote layout): local speaker 0 is sound near 300 Hz, local
      speaker 1 sound near 2000 Hz.
  speaker embedding (3D-Speaker layout): the peak of the mean log-mel spectrum, so a low
      and a high voice are far apart.
  notes model (gemma3 GGUF, Q4_0): every layer passes its input through; the embedding and
      output matrices map each token of a fixed answer to the next one, so the model writes
      {"title": "Tiny meeting","notes":"- Decided: ship the tiny model."} and stops.

Usage: make_tiny_models.py MODELS_DIR LLAMA_SOURCE_DIR
Needs Debian's python3-onnx and python3-numpy; the notes model needs gguf-py and the
SentencePiece vocabulary from the notes runtime's source (LLAMA_SOURCE_DIR).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

models, llama_src = sys.argv[1], sys.argv[2]
ASR = os.path.join(models, "windows", "parakeet-tdt-0.6b-v3", "v1")
DIA = os.path.join(models, "windows", "speaker-diarization", "v1")
LLM = os.path.join(models, "llm", "gemma-3-1b-it-qat-4bit")
for d in (ASR, os.path.join(DIA, "sherpa-onnx-pyannote-segmentation-3-0"), LLM):
    os.makedirs(d, exist_ok=True)

FLOAT, INT64, INT32 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32
RATE = 16000
MELS = 80


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def tensor(name, kind, shape):
    return helper.make_tensor_value_info(name, kind, shape)


def write(path, nodes, inputs, outputs, consts=(), meta=None):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, list(consts))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vorn-tests")
    model.ir_version = 8
    for key, value in (meta or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


# ---- the recogniser ------------------------------------------------------------------
WORDS = ["hello", "from", "the", "tiny", "test", "model"]
VOCAB = len(WORDS) + 1  # the blank is the last id
BLANK = VOCAB - 1
DURATIONS = 5
LOUD = -8.0  # log-mel level above which a frame speaks

# encoder: the loudest band of each frame, averaged over 8 frames (subsampling 8)
write(os.path.join(ASR, "encoder.int8.onnx"),
      [helper.make_node("ReduceMax", ["audio_signal"], ["peak"], axes=[1], keepdims=1),
       helper.make_node("AveragePool", ["peak"], ["outputs"], kernel_shape=[8], strides=[8]),
       helper.make_node("Div", ["length", "eight"], ["encoded_lengths"])],
      [tensor("audio_signal", FLOAT, ["N", MELS, "T"]), tensor("length", INT64, ["N"])],
      [tensor("outputs", FLOAT, ["N", 1, "T8"]), tensor("encoded_lengths", INT64, ["N"])],
      [const("eight", np.array(8, dtype=np.int64))],
      {"vocab_size": VOCAB - 1, "subsampling_factor": 8, "normalize_type": "NA", "pred_rnn_layers": 1,
       "pred_hidden": 4, "feat_dim": MELS, "model_type": "EncDecRNNTBPEModel",
       # the recogniser reads "tdt" in the address as: a token-and-duration transducer
       "url": "vorn-tests/tiny-tdt"})

# decoder: the one-hot of the last token; its two states pass through
write(os.path.join(ASR, "decoder.int8.onnx"),
      [helper.make_node("Cast", ["targets"], ["ids"], to=INT64),
       helper.make_node("Gather", ["identity", "ids"], ["rows"], axis=0),
       helper.make_node("Transpose", ["rows"], ["outputs"], perm=[0, 2, 1]),
       helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
       helper.make_node("Identity", ["states.1"], ["states"]),
       helper.make_node("Identity", ["onnx::Slice_3"], ["states.2"])],
      [tensor("targets", INT32, ["N", 1]), tensor("target_length", INT32, ["N"]),
       tensor("states.1", FLOAT, [1, "N", 4]), tensor("onnx::Slice_3", FLOAT, [1, "N", 4])],
      [tensor("outputs", FLOAT, ["N", VOCAB, 1]), tensor("prednet_lengths", INT32, ["N"]),
       tensor("states", FLOAT, [1, "N", 4]), tensor("states.2", FLOAT, [1, "N", 4])],
      [const("identity", np.eye(VOCAB, dtype=np.float32))])

# joiner: after token k comes word k+1 on a loud frame, the blank on a quiet one; after the
# last word only blanks; the duration is always one frame
follow = np.zeros((VOCAB, VOCAB + DURATIONS), dtype=np.float32)
follow[BLANK, 0] = 10.0
for k in range(len(WORDS) - 1):
    follow[k, k + 1] = 10.0
follow[len(WORDS) - 1, BLANK] = 40.0
follow[:, VOCAB + 1] = 5.0
quiet = np.zeros((1, VOCAB + DURATIONS), dtype=np.float32)
quiet[0, BLANK] = -1.0
bias = np.zeros((VOCAB + DURATIONS,), dtype=np.float32)
bias[BLANK] = 10.0 + LOUD
write(os.path.join(ASR, "joiner.int8.onnx"),
      [helper.make_node("Reshape", ["encoder_outputs", "shape_e"], ["e"]),
       helper.make_node("Reshape", ["decoder_outputs", "shape_d"], ["d"]),
       helper.make_node("MatMul", ["d", "follow"], ["next"]),
       helper.make_node("MatMul", ["e", "quiet"], ["hush"]),
       helper.make_node("Add", ["next", "hush"], ["sum"]),
       helper.make_node("Add", ["sum", "bias"], ["logits"]),
       helper.make_node("Reshape", ["logits", "shape_out"], ["outputs"])],
      [tensor("encoder_outputs", FLOAT, ["N", 1, 1]), tensor("decoder_outputs", FLOAT, ["N", VOCAB, 1])],
      [tensor("outputs", FLOAT, ["N", 1, 1, VOCAB + DURATIONS])],
      [const("shape_e", np.array([-1, 1], dtype=np.int64)), const("shape_d", np.array([-1, VOCAB], dtype=np.int64)),
       const("shape_out", np.array([-1, 1, 1, VOCAB + DURATIONS], dtype=np.int64)),
       const("follow", follow), const("quiet", quiet), const("bias", bias)])

with open(os.path.join(ASR, "tokens.txt"), "w", encoding="utf-8") as f:
    for i, word in enumerate(WORDS):
        f.write("\u2581%s %d\n" % (word, i))
    f.write("<blk> %d\n" % BLANK)

# ---- the speaker segmentation: x (N,1,160000) -> (N,589,7) powerset logits -------------
WINDOW, KERNEL, SHIFT = 160000, 991, 270
n = np.arange(KERNEL)
hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / (KERNEL - 1))
bank = []
for hz in (300.0, 2000.0):
    bank += [np.cos(2 * np.pi * hz * n / RATE) * hann, np.sin(2 * np.pi * hz * n / RATE) * hann]
bank = np.array(bank, dtype=np.float32).reshape(4, 1, KERNEL) / (KERNEL / 4)
to_classes = np.zeros((2, 7), dtype=np.float32)
to_classes[0, 1] = to_classes[1, 2] = 1.0  # class 0 silence, 1 speaker 0, 2 speaker 1
class_bias = np.full((7,), -1e4, dtype=np.float32)
class_bias[0], class_bias[1], class_bias[2] = np.log(1e-4), 0.0, 0.0
write(os.path.join(DIA, "sherpa-onnx-pyannote-segmentation-3-0", "model.int8.onnx"),
      [helper.make_node("Conv", ["x", "bank"], ["y"], strides=[SHIFT]),
       helper.make_node("Mul", ["y", "y"], ["power"]),
       helper.make_node("Reshape", ["power", "pairs"], ["by_tone"]),
       helper.make_node("ReduceSum", ["by_tone", "axis2"], ["energy"], keepdims=0),
       helper.make_node("Add", ["energy", "tiny"], ["energy1"]),
       helper.make_node("Log", ["energy1"], ["level"]),
       helper.make_node("Transpose", ["level"], ["frames"], perm=[0, 2, 1]),
       helper.make_node("MatMul", ["frames", "to_classes"], ["scores"]),
       helper.make_node("Add", ["scores", "class_bias"], ["y_out"])],
      [tensor("x", FLOAT, ["N", 1, "T"])], [tensor("y_out", FLOAT, ["N", "F", 7])],
      [const("bank", bank), const("pairs", np.array([0, 2, 2, -1], dtype=np.int64)),
       const("axis2", np.array([2], dtype=np.int64)), const("tiny", np.array(1e-10, dtype=np.float32)),
       const("to_classes", to_classes), const("class_bias", class_bias)],
      {"sample_rate": RATE, "window_size": WINDOW, "receptive_field_size": KERNEL, "receptive_field_shift": SHIFT,
       "num_speakers": 3, "powerset_max_classes": 2, "num_classes": 7, "model_type": "pyannote-segmentation-3.0"})

# ---- the speaker embedding: (N,T,80) -> (N,80) -----------------------------------------
write(os.path.join(DIA, "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx"),
      [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
       helper.make_node("ReduceMax", ["mean"], ["top"], axes=[1], keepdims=1),
       helper.make_node("Sub", ["mean", "top"], ["below"]),
       helper.make_node("Exp", ["below"], ["embedding"])],
      [tensor("x", FLOAT, ["N", "T", MELS])], [tensor("embedding", FLOAT, ["N", MELS])],
      meta={"framework": "3d-speaker", "sample_rate": RATE, "output_dim": MELS, "normalize_samples": 1,
            "language": "English", "feature_normalize_type": ""})

# ---- the notes model -------------------------------------------------------------------
sys.path.insert(0, os.path.join(llama_src, "gguf-py"))
import gguf  # noqa: E402

vocab = gguf.GGUFReader(os.path.join(llama_src, "models", "ggml-vocab-llama-spm.gguf"))


def field(name):
    f = vocab.fields[name]
    if f.types[0] == gguf.GGUFValueType.ARRAY:
        if f.types[1] == gguf.GGUFValueType.STRING:
            return [bytes(f.parts[i]) for i in f.data]
        return [f.parts[i].tolist()[0] for i in f.data]
    value = f.parts[f.data[0]]
    return bytes(value).decode() if f.types[0] == gguf.GGUFValueType.STRING else value.tolist()[0]


tokens = field("tokenizer.ggml.tokens")
ids = {t.decode("utf-8", "replace"): i for i, t in enumerate(tokens)}
eos = field("tokenizer.ggml.eos_token_id")
# The prompt ends with the chat template's line break; the answer follows it piece by piece.
# Every piece is a different token, so each one knows its successor.
ANSWER = ["<0x0A>", '\u2581{"', "title", '":', '\u2581"', "T", "iny", "\u2581meeting", '","', "notes", '":"', "-",
          "\u2581Dec", "ided", ":", "\u2581ship", "\u2581the", "\u2581tiny", "\u2581model", '."', "}"]
chain = [ids[t] for t in ANSWER] + [eos]
assert len(set(chain)) == len(chain)
WIDTH, HEADS, KV_HEADS, HEAD, FF, CONTEXT = 64, 2, 1, 32, 128, int(os.environ.get("TINY_CONTEXT", "2048"))

out = gguf.GGUFWriter(os.path.join(LLM, "gemma-3-1b-it-qat-Q4_0.gguf"), "gemma3")
out.add_name("vorn-tests-tiny-notes")
out.add_context_length(CONTEXT)
out.add_embedding_length(WIDTH)
out.add_block_count(1)
out.add_feed_forward_length(FF)
out.add_head_count(HEADS)
out.add_head_count_kv(KV_HEADS)
out.add_key_length(HEAD)
out.add_value_length(HEAD)
out.add_layer_norm_rms_eps(1e-6)
out.add_rope_freq_base(10000.0)
out.add_sliding_window(512)
out.add_file_type(2)  # Q4_0, as the locked model
out.add_tokenizer_model(field("tokenizer.ggml.model"))
out.add_token_list(tokens)
out.add_token_scores(field("tokenizer.ggml.scores"))
out.add_token_types(field("tokenizer.ggml.token_type"))
out.add_bos_token_id(field("tokenizer.ggml.bos_token_id"))
out.add_eos_token_id(eos)
out.add_unk_token_id(field("tokenizer.ggml.unknown_token_id"))
out.add_chat_template(
    "{{ bos_token }}{% for m in messages %}<start_of_turn>{{ 'model' if m['role'] == 'assistant' else 'user' }}\n"
    "{{ m['content'] }}<end_of_turn>\n{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}")


def matrix(name, shape):
    a = np.zeros(shape, np.float32)
    if name == "token_embd.weight":
        for k, t in enumerate(chain[:-1]):
            a[t, k] = 1.0
    elif name == "output.weight":
        for k in range(len(chain) - 1):
            a[chain[k + 1], k] = 4.0
    out.add_tensor(name, gguf.quants.quantize(a, gguf.GGMLQuantizationType.Q4_0),
                   raw_dtype=gguf.GGMLQuantizationType.Q4_0)


def ones(name, size):
    out.add_tensor(name, np.ones((size,), np.float32))


matrix("token_embd.weight", (len(tokens), WIDTH))
matrix("output.weight", (len(tokens), WIDTH))
ones("output_norm.weight", WIDTH)
for name, shape in [("attn_q", (HEADS * HEAD, WIDTH)), ("attn_k", (KV_HEADS * HEAD, WIDTH)),
                    ("attn_v", (KV_HEADS * HEAD, WIDTH)), ("attn_output", (WIDTH, HEADS * HEAD)),
                    ("ffn_gate", (FF, WIDTH)), ("ffn_up", (FF, WIDTH)), ("ffn_down", (WIDTH, FF))]:
    matrix("blk.0.%s.weight" % name, shape)
for name, size in [("attn_norm", WIDTH), ("post_attention_norm", WIDTH), ("attn_k_norm", HEAD),
                   ("attn_q_norm", HEAD), ("ffn_norm", WIDTH), ("post_ffw_norm", WIDTH)]:
    ones("blk.0.%s.weight" % name, size)
out.write_header_to_file()
out.write_kv_data_to_file()
out.write_tensors_to_file()
out.close()
