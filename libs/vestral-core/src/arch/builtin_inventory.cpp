/*
 * Holds the table of builtin speech architectures and the queries over it. Language lists, schema
 * keys, footprints and GGUF names are constants that the table entries refer to, and small
 * constexpr helpers fill in the repeated policy shapes. The first call to builtin_inventory copies
 * the constexpr table, passes the copy to bind_builtin_families and keeps the result for the rest
 * of the program. find_builtin_descriptor searches that bound copy, so the pointers it returns
 * stay valid. The two word-timing queries work only on the descriptors they are given and never
 * touch the table themselves.
 */
#include "arch/builtin_inventory.h"

#include "arch/tensor_roles.h"

namespace vestral::arch {

namespace {

using LP = LanguagePolicy::Kind;
using DP = DecodePolicy::Kind;
using PB = PhraseBiasSupport::Kind;
using Shape = OrchestrationShape;
using Topology = DecoderStateTopology;
using Granularity = PartialGranularity;
using Chunk = MaxSafeChunk::Kind;
using Driver = SharedDecodeDriver;

// Shared by fourteen entries. Moonshine and Dolphin spell out their own array instead, differing
// only at index 5, where they hold 2 and 3 in place of 1. A change to any other position therefore
// has to be repeated in those two entries.
constexpr std::array<uint8_t, 8> kRouteFlags{1, 0, 1, 1, 1, 1, 0, 0};
// The empty braces value-initialize the array, so all eight flags are 0. Thirteen entries use it.
constexpr std::array<uint8_t, 8> kNoTailFlags{};
// Used by the Zipformer and Moonshine entries. Cohere is the one entry that sets index 0 instead,
// written inline.
constexpr std::array<uint8_t, 8> kSecondTailFlag{0, 1, 0, 0, 0, 0, 0, 0};
// The bound is in seconds and is separate from invocation_max_seconds. The FireRed LLM entry, for
// instance, pairs this 30-second chunk with a 40-second invocation limit, so neither value can be
// derived from the other. The four entries that do not use this constant have an Unbounded kind,
// and their 0 is a filler, not a limit of zero seconds.
constexpr MaxSafeChunk kBounded30{Chunk::Bounded, 30.0f};

// The three entries with this list also have a FixedMonolingual policy that repeats "en" as its
// own literal, so list and policy must be changed together.
constexpr std::string_view kEnglish[] = {"en"};
// Only Dolphin uses this. Its regional variants are not listed here but in kDolphinDialects, so a
// search of recognized languages finds "zh" and none of the regional tags.
constexpr std::string_view kChinese[] = {"zh"};
// Used by four entries, each time both as recognized_languages and as the list inside the
// FixedMultilingual policy. Adding a code here changes both fields of all four, so a family that
// gains a language alone needs its own array.
constexpr std::string_view kEnglishChinese[] = {"en", "zh"};
// Has to keep "en", because the Cohere entry's Prompt policy names that code separately.
constexpr std::string_view kCohereLanguages[] = {"ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"};
// Codes are not all two letters long: "haw" has three, so code that reads these lists must not
// assume a fixed width. The Whisper policy is PackVocabulary and carries no list of its own, which
// leaves this array as the entry's only enumeration of languages.
constexpr std::string_view kWhisperLanguages[] = {"af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de", "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "no", "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "zh"};
// Contains "fil", while the Whisper and MOSS lists contain "tl". These are different strings, so
// an exact comparison across families finds no common entry for them.
constexpr std::string_view kQwenLanguages[] = {"ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id", "it", "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv", "th", "tr", "vi", "zh"};
// Feeds both recognized_languages and the FixedMultilingual policy of the TDT entry, which keeps
// the two fields identical. The CTC sibling does not use it and is English only.
constexpr std::string_view kParakeetTdtLanguages[] = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
// Cantonese has its own code, "yue", so it does not match a comparison with "zh". The policy for
// this family is Selectable and holds no list.
constexpr std::string_view kSenseVoiceLanguages[] = {"en", "ja", "ko", "yue", "zh"};
// Used for both recognized_languages and the policy list of the MiMo entry, so the two cannot
// drift apart.
constexpr std::string_view kMimoLanguages[] = {"en", "yue", "zh"};
// The policy of this family is AutoDetectOnly, so the list tells which languages the entry
// recognizes and not which ones a caller may ask for.
constexpr std::string_view kMossLanguages[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "th", "tl", "tr", "ur", "vi", "zh"};
// As with the other AutoDetectOnly families, a code in this list does not mean that it can be
// selected explicitly.
constexpr std::string_view kGraniteLanguages[] = {"de", "en", "es", "fr", "ja", "pt"};

// Keys use the prefix "cohere_transcribe" with an underscore, while the ids in the entry use
// "cohere-transcribe" with a hyphen, so one cannot be built from the other. The two n_layers keys
// are repeated as literals in the entry's encoder_stack and decoder_stack; rename them in both
// places.
constexpr std::string_view kCohereSchema[] = {
    "cohere_transcribe.vocab_size", "cohere_transcribe.encoder.n_layers", "cohere_transcribe.encoder.d_model", "cohere_transcribe.encoder.n_heads",
    "cohere_transcribe.encoder.head_dim", "cohere_transcribe.encoder.ffn_dim", "cohere_transcribe.encoder.conv_kernel", "cohere_transcribe.decoder.n_layers",
    "cohere_transcribe.decoder.d_model", "cohere_transcribe.decoder.n_heads", "cohere_transcribe.decoder.head_dim", "cohere_transcribe.decoder.ffn_dim",
    "cohere_transcribe.decoder.max_ctx", "cohere_transcribe.decoder.start_token_id", "cohere_transcribe.audio.sample_rate", "cohere_transcribe.audio.n_mels",
    "cohere_transcribe.audio.n_fft", "cohere_transcribe.audio.hop_length", "cohere_transcribe.audio.win_length",
};
// Follows the GGUF naming style, with block_count and embedding_length where other schemas here
// have n_layers and d_model. No generic suffix such as "n_layers" can therefore be assumed to
// exist in every schema.
constexpr std::string_view kWhisperSchema[] = {
    "whisper.encoder.block_count", "whisper.encoder.embedding_length", "whisper.encoder.attention.head_count", "whisper.encoder.context_length",
    "whisper.encoder.mels_count", "whisper.decoder.block_count", "whisper.decoder.embedding_length", "whisper.decoder.attention.head_count",
    "whisper.decoder.context_length", "whisper.vocab_size",
};
// The language-model half lists n_heads, n_kv_heads and head_dim separately. With grouped-query
// attention several query heads share one key/value head, so the cache size follows from
// n_kv_heads times head_dim and not from d_model.
constexpr std::string_view kQwenSchema[] = {
    "qwen3-asr.sample_rate", "qwen3-asr.n_mels", "qwen3-asr.n_fft", "qwen3-asr.win_length",
    "qwen3-asr.hop_length", "qwen3-asr.audio.n_layers", "qwen3-asr.audio.d_model", "qwen3-asr.audio.n_heads",
    "qwen3-asr.llm.n_layers", "qwen3-asr.llm.d_model", "qwen3-asr.llm.n_heads", "qwen3-asr.llm.n_kv_heads",
    "qwen3-asr.llm.head_dim", "qwen3-asr.llm.vocab_size", "qwen3-asr.llm.max_pos", "qwen3-asr.audio_start_token_id",
    "qwen3-asr.audio_end_token_id", "qwen3-asr.audio_pad_token_id", "qwen3-asr.eos_token_id", "qwen3-asr.pad_token_id",
};
// The prefix is plain "parakeet", without "-ctc". The blank id sits under the family-neutral key
// "ctc.blank_token_id", which the wav2vec2, Dolphin and SenseVoice schemas share, whereas the two
// transducer schemas keep their blank under their own prefix.
constexpr std::string_view kParakeetCtcSchema[] = {
    "parakeet.n_layers", "parakeet.hidden_size", "parakeet.n_heads", "parakeet.head_dim",
    "parakeet.ffn_dim", "parakeet.conv_kernel", "parakeet.n_mels", "parakeet.subsampling_factor",
    "parakeet.subsampling_channels", "parakeet.vocab_size", "ctc.blank_token_id",
};
// Besides the encoder, this covers the prediction network, the joint network and the duration
// table. In TDT decoding each step predicts a token and how many frames to advance. A duration of
// 0 stays on the same frame, which is why a cap on symbols per step belongs with the durations.
constexpr std::string_view kParakeetTdtSchema[] = {
    "parakeet-tdt.n_layers", "parakeet-tdt.hidden_size", "parakeet-tdt.n_heads", "parakeet-tdt.head_dim",
    "parakeet-tdt.ffn_dim", "parakeet-tdt.conv_kernel", "parakeet-tdt.n_mels", "parakeet-tdt.subsampling_factor",
    "parakeet-tdt.subsampling_channels", "parakeet-tdt.scale_input", "parakeet-tdt.vocab_size", "parakeet-tdt.blank_token_id",
    "parakeet-tdt.pred_hidden", "parakeet-tdt.pred_layers", "parakeet-tdt.joint_hidden", "parakeet-tdt.n_durations",
    "parakeet-tdt.durations", "parakeet-tdt.max_symbols_per_step",
};
// Has no mel or FFT keys because the entry's frontend takes the raw waveform. Position comes from
// a grouped convolution, hence the kernel and group keys in place of a maximum position count.
constexpr std::string_view kWav2Vec2Schema[] = {
    "wav2vec2.n_layers", "wav2vec2.hidden_size", "wav2vec2.n_heads", "wav2vec2.head_dim",
    "wav2vec2.ffn_dim", "wav2vec2.vocab_size", "wav2vec2.num_conv_pos_embeddings", "wav2vec2.num_conv_pos_embedding_groups",
    "ctc.blank_token_id",
};
// A Zipformer encoder is made of several stacks that run at different downsampling factors, so
// this schema has a stack count plus plural keys and no single n_layers key. The chunk length and
// left context length are the streaming parameters, in line with the entry being the only one that
// publishes FrameSyncAppend partials.
constexpr std::string_view kXasrSchema[] = {
    "xasr.num_stacks", "xasr.num_encoder_layers", "xasr.encoder_dims", "xasr.query_head_dims",
    "xasr.value_head_dims", "xasr.num_heads", "xasr.cnn_module_kernels", "xasr.left_context_len",
    "xasr.downsampling_factors", "xasr.feature_dim", "xasr.decode_chunk_len", "xasr.joiner_dim",
    "xasr.decoder_context_size", "xasr.vocab_size", "xasr.blank_id",
};
// Lists rotary_dim next to head_dim, since rotary embedding can cover just a part of each head.
// Taking one for the other would rotate the wrong number of channels.
constexpr std::string_view kMoonshineSchema[] = {
    "moonshine.vocab_size", "moonshine.d_model", "moonshine.encoder.n_layers", "moonshine.decoder.n_layers",
    "moonshine.n_heads", "moonshine.head_dim", "moonshine.rotary_dim", "moonshine.rope_theta",
    "moonshine.encoder.ffn_dim", "moonshine.decoder.ffn_dim", "moonshine.decoder.max_ctx", "moonshine.decoder.bos_token_id",
    "moonshine.decoder.eos_token_id", "moonshine.audio.sample_rate",
};
// Carries both the start and end tokens of an attention decoder and a CTC blank id. Attention
// rescoring needs both halves: CTC proposes hypotheses in a first pass and the decoder scores them
// in a second one.
constexpr std::string_view kDolphinSchema[] = {
    "dolphin.encoder.n_layers", "dolphin.encoder.d_model", "dolphin.encoder.n_heads", "dolphin.encoder.head_dim",
    "dolphin.encoder.ffn_dim", "dolphin.encoder.cgmlp_units", "dolphin.encoder.cgmlp_kernel", "dolphin.encoder.merge_kernel",
    "dolphin.encoder.feature_dim", "dolphin.encoder.max_ctx", "dolphin.decoder.n_layers", "dolphin.decoder.n_heads",
    "dolphin.decoder.ffn_dim", "dolphin.decoder.max_ctx", "dolphin.vocab_size", "dolphin.sos_token_id",
    "dolphin.eos_token_id", "ctc.blank_token_id",
};
// Only "sensevoice.n_layers" is used as the block count in the entry's encoder_stack. The count
// under "sensevoice.tp_layers" is a key of its own and is not included in that stack description.
constexpr std::string_view kSenseVoiceSchema[] = {
    "sensevoice.n_layers", "sensevoice.tp_layers", "sensevoice.d_model", "sensevoice.n_heads",
    "sensevoice.ffn_dim", "sensevoice.fsmn_kernel", "sensevoice.feature_dim", "sensevoice.vocab_size",
    "ctc.blank_token_id",
};
// The first ten keys, all under "firered.encoder.", are the same ten that open kFireRedLlmSchema.
// A change to the encoder's metadata has to be made in both arrays, and finding those keys does
// not tell which of the two architectures is present.
constexpr std::string_view kFireRedAedSchema[] = {
    "firered.encoder.n_layers", "firered.encoder.d_model", "firered.encoder.n_heads", "firered.encoder.head_dim",
    "firered.encoder.ffn_dim", "firered.encoder.conv_kernel", "firered.encoder.subsample_channels", "firered.encoder.subsample_out_dim",
    "firered.encoder.feature_dim", "firered.encoder.pe_len", "firered.decoder.n_layers", "firered.decoder.ffn_dim",
    "firered.decoder.pe_len", "firered.vocab_size", "firered.sos_token_id", "firered.eos_token_id",
    "firered.pad_token_id", "firered.audio.sample_rate", "firered.audio.n_fft", "firered.audio.frame_length_ms",
    "firered.audio.frame_shift_ms", "firered.audio.n_mels",
};
// Mixes two prefixes: the encoder keeps "firered." as in the AED schema, while adapter and
// language model use "firered_llm.". The latter keys are what sets this architecture apart from
// the AED one.
constexpr std::string_view kFireRedLlmSchema[] = {
    "firered.encoder.n_layers", "firered.encoder.d_model", "firered.encoder.n_heads", "firered.encoder.head_dim",
    "firered.encoder.ffn_dim", "firered.encoder.conv_kernel", "firered.encoder.subsample_channels", "firered.encoder.subsample_out_dim",
    "firered.encoder.feature_dim", "firered.encoder.pe_len", "firered_llm.adapter.downsample_rate", "firered_llm.adapter.llm_dim",
    "firered_llm.llm.n_layers", "firered_llm.llm.d_model", "firered_llm.llm.n_heads", "firered_llm.llm.n_kv_heads",
    "firered_llm.llm.head_dim", "firered_llm.llm.ffn_dim", "firered_llm.llm.vocab_size", "firered_llm.llm.max_positions",
    "firered_llm.llm.chatml_im_start_token_id", "firered_llm.llm.chatml_im_end_token_id", "firered_llm.llm.endoftext_token_id", "firered_llm.llm.speech_token_id",
};
// Three sections, enc, adp and llm, follow the order of the data. The adapter names both
// encoder_dim and llm_dim because it sits between two networks whose widths need not agree.
constexpr std::string_view kFunAsrSchema[] = {
    "funasr.enc.n_layers", "funasr.enc.tp_blocks", "funasr.enc.d_model", "funasr.enc.n_heads",
    "funasr.enc.head_dim", "funasr.enc.ffn_dim", "funasr.enc.fsmn_kernel", "funasr.enc.feature_dim",
    "funasr.adp.n_layers", "funasr.adp.n_heads", "funasr.adp.encoder_dim", "funasr.adp.llm_dim",
    "funasr.llm.n_layers", "funasr.llm.d_model", "funasr.llm.n_heads", "funasr.llm.n_kv_heads",
    "funasr.llm.head_dim", "funasr.llm.ffn_dim", "funasr.llm.vocab_size", "funasr.llm.max_positions",
    "funasr.llm.chatml_im_start_token_id", "funasr.llm.chatml_im_end_token_id", "funasr.llm.endoftext_token_id",
};
// Covers several networks in one pack: the language model, the input-local network and the audio
// tokenizer, each with its own block count, width and head count. The keys for mel, special tokens
// and residual vector quantization come on top. Names such as block_count recur under each prefix,
// so a key is only meaningful with its full path.
constexpr std::string_view kMimoSchema[] = {
    "mimo.llm.block_count", "mimo.llm.embedding_length", "mimo.llm.attention.head_count", "mimo.llm.attention.head_count_kv",
    "mimo.llm.attention.key_length", "mimo.llm.feed_forward_length", "mimo.llm.vocab_size", "mimo.llm.context_length",
    "mimo.llm.attention.layer_norm_rms_epsilon", "mimo.llm.rope.freq_base", "mimo.llm.attention.qkv_bias", "mimo.llm.attention.qk_norm",
    "mimo.audio.channels", "mimo.audio.group_size", "mimo.inlocal.block_count", "mimo.inlocal.embedding_length",
    "mimo.inlocal.attention.head_count", "mimo.inlocal.attention.head_dim", "mimo.inlocal.feed_forward_length", "mimo.inlocal.full_attention",
    "mimo.inlocal.rope.freq_base", "mimo.tok.block_count", "mimo.tok.embedding_length", "mimo.tok.attention.head_count",
    "mimo.tok.feed_forward_length", "mimo.tok.encoder.skip_layer_id", "mimo.tok.conv.kernel_size", "mimo.tok.conv1.stride",
    "mimo.tok.conv2.stride", "mimo.tok.down_sample.stride", "mimo.tok.rope.freq_base", "mimo.tok.rvq.num_quantizers_packed",
    "mimo.tok.rvq.codebook_sizes", "mimo.mel.sample_rate", "mimo.mel.n_fft", "mimo.mel.hop_length",
    "mimo.mel.win_length", "mimo.mel.n_mels", "mimo.mel.log_clip", "mimo.special.eos_id",
    "mimo.special.im_start_id", "mimo.special.im_end_id", "mimo.special.sosp_id", "mimo.special.eosp_id",
    "mimo.special.empty_id", "mimo.special.eot_id", "mimo.special.eostm_id",
};
// The keys are abbreviated to "moss_td", a form that none of the entry's ids use. Searching for
// the full family name will not find them.
constexpr std::string_view kMossSchema[] = {
    "moss_td.encoder.n_layers", "moss_td.encoder.d_model", "moss_td.encoder.n_heads", "moss_td.encoder.ffn_dim",
    "moss_td.encoder.n_mels", "moss_td.encoder.max_source_positions", "moss_td.adaptor.merge_size", "moss_td.adaptor.input_dim",
    "moss_td.llm.n_layers", "moss_td.llm.d_model", "moss_td.llm.ffn_dim", "moss_td.llm.n_heads",
    "moss_td.llm.n_kv_heads", "moss_td.llm.head_dim", "moss_td.llm.vocab_size", "moss_td.llm.max_positions",
    "moss_td.llm.audio_start_token_id", "moss_td.llm.audio_end_token_id", "moss_td.llm.audio_pad_token_id",
};
// The attention, embedding and residual multipliers and the logits scaling are scalars that alter
// the decoder's results without altering any tensor's shape. A wrong value therefore loads without
// a shape mismatch and shows up only in the output. Likewise feedforward_mult and
// conv_expansion_factor are ratios, to be multiplied by a width before they give a size.
constexpr std::string_view kGraniteSchema[] = {
    "granite_speech.audio_token_index", "granite_speech.downsample_rate", "granite_speech.window_size", "granite_speech.encoder.input_dim",
    "granite_speech.encoder.hidden_dim", "granite_speech.encoder.num_layers", "granite_speech.encoder.num_heads", "granite_speech.encoder.dim_head",
    "granite_speech.encoder.feedforward_mult", "granite_speech.encoder.conv_kernel_size", "granite_speech.encoder.conv_expansion_factor", "granite_speech.encoder.context_size",
    "granite_speech.encoder.max_pos_emb", "granite_speech.encoder.output_dim", "granite_speech.projector.hidden_size", "granite_speech.projector.encoder_hidden_size",
    "granite_speech.projector.num_hidden_layers", "granite_speech.projector.num_attention_heads", "granite_speech.projector.intermediate_size", "granite_speech.projector.cross_attention_frequency",
    "granite_speech.decoder.hidden_size", "granite_speech.decoder.num_hidden_layers", "granite_speech.decoder.num_attention_heads", "granite_speech.decoder.num_key_value_heads",
    "granite_speech.decoder.head_dim", "granite_speech.decoder.intermediate_size", "granite_speech.decoder.vocab_size", "granite_speech.decoder.rms_norm_eps",
    "granite_speech.decoder.rope_theta", "granite_speech.decoder.attention_multiplier", "granite_speech.decoder.embedding_multiplier", "granite_speech.decoder.residual_multiplier",
    "granite_speech.decoder.logits_scaling",
};

// "zh-shaanxi" and "zh-shanxi" are two different provinces, not two spellings of one, so neither
// may be dropped as a duplicate. Only Dolphin lists its dialects. The Qwen and FireRed AED entries
// are marked Unlisted with an empty list, and the other entries leave the field at its default.
constexpr std::string_view kDolphinDialects[] = {
    "zh-anhui", "zh-guangdong", "zh-hebei", "zh-hubei", "zh-jiangsu", "zh-ningxia", "zh-shaanxi",
    "zh-shandong", "zh-shanghai", "zh-shanxi", "zh-sichuan", "zh-tianjin", "zh-tw",
};

// The model binding comes first, the execution state runs on it and the per-request state on that.
constexpr std::string_view kOnBinding[] = {"model-binding"};
// Dependencies are plain names, so the text must equal the name of a component in the same
// footprint. Nothing here checks that at compile time.
constexpr std::string_view kOnExecution[] = {"execution-state"};
// Each component is a name, a version and the names it depends on; the first has none and is the
// root. Ten entries use this footprint, among them Dolphin, whose decoder_state_topology is None.
// The footprint therefore cannot be worked out from the topology.
constexpr ResidentComponent kDecoderFootprint[] = {
    {"model-binding", "v1"}, {"execution-state", "v1", kOnBinding}, {"decoder-state", "v1", kOnExecution}};
// For the three CTC entries and the TDT entry. It differs from the decoder footprint only in its
// last component, which holds text state in place of decoder state.
constexpr ResidentComponent kTextFootprint[] = {
    {"model-binding", "v1"}, {"execution-state", "v1", kOnBinding}, {"text-state", "v1", kOnExecution}};
// Used only by the Zipformer entry, the one that appends partials frame by frame and so has stream
// state to keep per request.
constexpr ResidentComponent kStreamFootprint[] = {
    {"model-binding", "v1"}, {"execution-state", "v1", kOnBinding}, {"stream-state", "v1", kOnExecution}};
// The split variant chains encoder, adapter and the decoder it checks out; the unified runtime
// backs its pool.
constexpr std::string_view kOnSplitEncoder[] = {"split-encoder"};
// Links the decoder checkout to the adapter, and through it to the encoder. The checkout does not
// name the encoder itself.
constexpr std::string_view kOnSplitAdapter[] = {"split-adapter"};
// Separate from the chain above it: the pool hangs on the runtime alone and on none of the split
// components.
constexpr std::string_view kOnUnifiedRuntime[] = {"unified-runtime"};
// Used only by the FireRed LLM entry. It has two independent roots, so code that walks a footprint
// must not expect a single chain: encoder, adapter and checkout form one, runtime and pool the
// other. In both, a component comes after the one it depends on, so a forward pass meets
// dependencies first.
constexpr ResidentComponent kSplitFootprint[] = {{"split-encoder", "v1"},
                                                 {"split-adapter", "v1", kOnSplitEncoder},
                                                 {"split-decoder-checkout", "v1", kOnSplitAdapter},
                                                 {"unified-runtime", "v1"},
                                                 {"unified-pool", "v1", kOnUnifiedRuntime}};

// These lists hold the architecture names a GGUF file may carry, which are a different set of
// names from model_architecture. No name occurs in two lists. Keep it so, because a name shared by
// two families could not identify either one.
constexpr std::string_view kCohereGguf[] = {"cohere-transcribe"};
// The plain name "whisper" is not the id of the entry, which is "whisper-encoder-decoder". Passing
// it to find_builtin_descriptor gives null.
constexpr std::string_view kWhisperGguf[] = {"whisper"};
constexpr std::string_view kQwenGguf[] = {"qwen3-asr"};
// The bare name "parakeet" belongs to the CTC model. A TDT pack has to say "parakeet-tdt", the
// only name in the next list.
constexpr std::string_view kParakeetCtcGguf[] = {"parakeet-ctc", "parakeet"};
constexpr std::string_view kParakeetTdtGguf[] = {"parakeet-tdt"};
constexpr std::string_view kWav2Vec2Gguf[] = {"wav2vec2-ctc", "wav2vec2"};
// Neither name equals the entry's model_architecture, "xasr-zipformer-transducer", so both need
// translating before a descriptor lookup.
constexpr std::string_view kXasrGguf[] = {"xasr-zipformer", "xasr-zh-en"};
// Here the second name, not the first, equals model_architecture. The position in the list
// therefore does not show which name is the id.
constexpr std::string_view kMoonshineGguf[] = {"moonshine", "moonshine-encoder-decoder"};
constexpr std::string_view kDolphinGguf[] = {"dolphin-ebranchformer-ctc-attention", "dolphin"};
constexpr std::string_view kSenseVoiceGguf[] = {"sensevoice-sanm-ctc", "sensevoice"};
constexpr std::string_view kFireRedAedGguf[] = {"firered-conformer-aed", "firered-aed"};
// Shows why the kinds of name must not be mixed. Asked for "firered2-llm",
// builtin_partial_granularity finds no entry and answers RevisableSnapshot; asked for the first
// name, which is the real id, it answers UtteranceComplete.
constexpr std::string_view kFireRedLlmGguf[] = {"firered-llm-conformer-adapter-qwen2", "firered2-llm"};
constexpr std::string_view kFunAsrGguf[] = {"funasr-nano-sanm-adapter-qwen3", "funasr-nano"};
// This single name is also the model_architecture, model_family and catalog_family_id of its
// entry, so a mix-up between those fields goes unnoticed when tested with MiMo alone.
constexpr std::string_view kMimoGguf[] = {"mimo-asr"};
constexpr std::string_view kMossGguf[] = {"moss-transcribe-diarize-whisper-qwen3"};
constexpr std::string_view kGraniteGguf[] = {"granite-speech"};

// Leaves the blank id empty, since greedy seq2seq decoding stops at an end token and has no blank.
// The result keeps the id as a view, so callers must pass text that outlives the table; the
// entries pass string literals.
constexpr DecodePolicy seq2seq(std::string_view id) { return {DP::SharedSeq2SeqGreedy, id, std::nullopt, Driver::Seq2SeqGreedyV0, {}}; }
// The blank is stored as an engaged optional, so 0 is a real token id and not the same as having
// none. The wav2vec2 and SenseVoice entries pass 0 and Parakeet passes 1024. Readers have to test
// whether the optional has a value, not whether the value is nonzero.
constexpr DecodePolicy ctc(std::string_view id, uint32_t blank) { return {DP::SharedCtcGreedy, id, blank, Driver::CtcGreedyV0, {}}; }
// For decoders that fit neither shared driver; the reason text records why. The driver slot still
// has to hold something and gets Seq2SeqGreedyV0, so the driver alone cannot tell this policy from
// a seq2seq one. Check the kind first.
constexpr DecodePolicy dedicated(std::string_view id, std::string_view reason) {
    return {DP::Dedicated, id, std::nullopt, Driver::Seq2SeqGreedyV0, reason};
}
// Names the importer as text, with the pointer slot left null. Because the symbol is only a
// string, a misspelled name still compiles. MiMo does not use this helper: its import is External
// and gives a script path with an empty symbol.
constexpr PackImport core(std::string_view symbol) { return {PackImport::Kind::Core, symbol, nullptr, {}}; }
// Expects the same string as the entry's model_architecture. Each entry repeats the literal, so
// renaming an architecture means changing it in both places. The classifier slot starts null; MiMo
// writes its floor out in full because it supplies classify_mimo_tensor there.
constexpr QuantizationFloor classified(std::string_view architecture) { return {0, architecture, nullptr, {}}; }

// One entry per architecture, in the order of inventory_index, which equals the array position
// from 0 to 15. Insert in the middle and all later indexes must be renumbered. Each entry has
// either an orchestration_shape with an encoder_stack or a composer_exclusion_reason, never both;
// only the Cohere and Qwen entries add a decoder_stack. Fields left out take the defaults of the
// descriptor type, and C++ requires designated initializers to follow the order in which the
// members are declared. Queries should go through builtin_inventory, because this constant itself
// is never bound.
constexpr BuiltinArchitectureDescriptor kInventory[] = {
    {
        .model_architecture = "cohere-transcribe-conformer-transformer",
        .model_family = "cohere-transcribe",
        .adapter_id = "ggml-family-cohere-transcribe-runtime-v1",
        .catalog_family_id = "cohere",
        .module_slug = "cohere",
        .gguf_architecture_names = kCohereGguf,
        .inventory_index = 0,
        .family_label = "cohere",
        .recognized_languages = kCohereLanguages,
        .language_policy = {LP::Prompt, "en", {}},
        .audio_frontend_id = "cohere-transcribe.logmel128.preemphasis.16khz.mono.v0",
        .runtime_tensor_contract_id = "cohere-transcribe.runtime-tensors.v1",
        .tokenizer_id = "cohere-transcribe.spm.v1",
        .executor_id = "cohere-transcribe.ggml-executor.v1",
        .decode_policy = seq2seq("cohere-transcribe.greedy.seq2seq.v1"),
        .phrase_bias = {PB::Shared, {}},
        .orchestration_shape = Shape::Seq2SeqEncoderDecoder,
        .encoder_stack = BlockStack{"cohere_transcribe.encoder.n_layers", "enc.blk", BlockKind::ConformerBlock},
        .decoder_stack = BlockStack{"cohere_transcribe.decoder.n_layers", "dec.blk", BlockKind::Seq2SeqDecoderLayer},
        .hparam_schema = kCohereSchema,
        .decoder_state_topology = Topology::EncoderDecoderSelfAndCrossAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("cohere-transcribe-conformer-transformer"),
        .pack_import = core("convert_local_cohere_source_to_runtime_pack"),
        .resident_footprint = kDecoderFootprint,
        .shared_prepared_runtime = SharedPreparedRuntime::CohereTranscribe,
        .word_anchor_class = 2,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 1, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = {1, 0, 0, 0, 0, 0, 0, 0},
    },
    {
        .model_architecture = "whisper-encoder-decoder",
        .model_family = "whisper",
        .adapter_id = "ggml-family-whisper-runtime-v1",
        .catalog_family_id = "whisper",
        .module_slug = "whisper",
        .gguf_architecture_names = kWhisperGguf,
        .inventory_index = 1,
        .family_label = "whisper",
        .recognized_languages = kWhisperLanguages,
        .language_policy = {LP::PackVocabulary, {}, {}},
        .audio_frontend_id = "whisper.logmel.16khz.mono.v0",
        .runtime_tensor_contract_id = "whisper.runtime-tensors.v1",
        .tokenizer_id = "whisper.hf-bpe.v1",
        .executor_id = "whisper.ggml-executor.v1",
        .decode_policy = seq2seq("whisper.greedy.seq2seq.v1"),
        .phrase_bias = {PB::Shared, {}},
        .composer_exclusion_reason =
            "Whisper's convolutional frontend and fixed-window encoder/decoder graph are not represented by the shared block composer.",
        .hparam_schema = kWhisperSchema,
        .decoder_state_topology = Topology::EncoderDecoderSelfAndCrossAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .invocation_max_seconds = 30.0f,
        .max_safe_chunk_seconds = {Chunk::UnboundedFixedWindow, 0},
        .quantization_floor = classified("whisper-encoder-decoder"),
        .pack_import = core("convert_local_whisper_hf_source_to_runtime_pack"),
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 0,
        .route_flags = kRouteFlags,
        .capability_b1 = 1, .capability_b2 = 1, .capability_b3 = 1, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "qwen3-asr-encoder-decoder",
        .model_family = "qwen3-asr",
        .adapter_id = "ggml-family-qwen3-asr-runtime-v1",
        .catalog_family_id = "qwen",
        .module_slug = "qwen",
        .gguf_architecture_names = kQwenGguf,
        .inventory_index = 2,
        .family_label = "qwen",
        .recognized_languages = kQwenLanguages,
        .language_policy = {LP::AutoDetectOnly,
                            "Qwen3-ASR auto-detects the source language and does not accept an explicit selection; use a "
                            "multilingual Whisper pack to force or report a language.",
                            {}},
        .dialect_variants = {DialectVariants::Kind::Unlisted, {}},
        .audio_frontend_id = "qwen3-asr.fbank.16khz.mono.v0",
        .runtime_tensor_contract_id = "qwen3-asr.runtime-tensors.v1",
        .tokenizer_id = "qwen3-asr.spm.v1",
        .executor_id = "qwen3-asr.ggml-executor.v1",
        .decode_policy = seq2seq("qwen3-asr.greedy.seq2seq.v1"),
        .phrase_bias = {PB::Shared, {}},
        .orchestration_shape = Shape::LlmDecoder,
        .encoder_stack = BlockStack{"qwen3-asr.audio.n_layers", "audio.blk", BlockKind::TransformerEncoderLayer},
        .decoder_stack = BlockStack{"qwen3-asr.llm.n_layers", "blk", BlockKind::LlmDecoderLayer},
        .hparam_schema = kQwenSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .adapter_binding_strategy = AdapterBindingStrategy::Qwen3AsrLora,
        .native_graph_lowering = true,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("qwen3-asr-encoder-decoder"),
        .pack_import = core("convert_local_qwen_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/qwen-reference-dumper/dump_golden.py",
        .resident_footprint = kDecoderFootprint,
        .shared_prepared_runtime = SharedPreparedRuntime::Qwen3Asr,
        .word_anchor_class = 2,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "parakeet-fastconformer-ctc",
        .model_family = "parakeet-ctc",
        .adapter_id = "ggml-family-parakeet-ctc-runtime-v1",
        .catalog_family_id = "parakeet",
        .module_slug = "parakeet_ctc",
        .gguf_architecture_names = kParakeetCtcGguf,
        .inventory_index = 3,
        .family_label = "parakeet",
        .recognized_languages = kEnglish,
        .language_policy = {LP::FixedMonolingual, "en", {}},
        .audio_frontend_id = "parakeet-ctc.logmel80.16khz.mono.v0",
        .runtime_tensor_contract_id = "parakeet-ctc.runtime-tensors.v0",
        .tokenizer_id = "parakeet-ctc.spm-bpe.v0",
        .executor_id = "parakeet-ctc.ggml-executor.v0",
        .decode_policy = ctc("parakeet-ctc.greedy.ctc.v0", 1024),
        .phrase_bias = {PB::Shared, {}},
        .orchestration_shape = Shape::Ctc,
        .encoder_stack = BlockStack{"parakeet.n_layers", "enc.blk", BlockKind::ConformerBlock},
        .hparam_schema = kParakeetCtcSchema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("parakeet-fastconformer-ctc"),
        .pack_import = core("convert_local_parakeet_ctc_source_to_runtime_pack"),
        .resident_footprint = kTextFootprint,
        .word_anchor_class = 0,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "parakeet-fastconformer-tdt",
        .model_family = "parakeet-tdt",
        .adapter_id = "ggml-family-parakeet-tdt-runtime-v1",
        .catalog_family_id = "parakeet-tdt",
        .module_slug = "parakeet_tdt",
        .gguf_architecture_names = kParakeetTdtGguf,
        .inventory_index = 4,
        .family_label = "parakeet-tdt",
        .recognized_languages = kParakeetTdtLanguages,
        .language_policy = {LP::FixedMultilingual, {}, kParakeetTdtLanguages},
        .audio_frontend_id = "parakeet-tdt.logmel128.16khz.mono.v0",
        .runtime_tensor_contract_id = "parakeet-tdt.runtime-tensors.v0",
        .tokenizer_id = "parakeet-tdt.spm-bpe.v0",
        .executor_id = "parakeet-tdt.ggml-executor.v0",
        .decode_policy = dedicated("parakeet-tdt.greedy.tdt.v0",
                                   "TDT transducer decoding requires predictor and joint-network state that is neither CTC "
                                   "nor seq2seq greedy."),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason = "TDT requires encoder, predictor, and joint-network graph orchestration.",
        .hparam_schema = kParakeetTdtSchema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("parakeet-fastconformer-tdt"),
        .pack_import = core("convert_local_parakeet_tdt_source_to_runtime_pack"),
        .resident_footprint = kTextFootprint,
        .word_anchor_class = 0,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "wav2vec2-ctc",
        .model_family = "wav2vec2-ctc",
        .adapter_id = "ggml-family-wav2vec2-ctc-runtime-v1",
        .catalog_family_id = "wav2vec2",
        .module_slug = "wav2vec2_ctc",
        .gguf_architecture_names = kWav2Vec2Gguf,
        .inventory_index = 5,
        .family_label = "wav2vec2",
        .recognized_languages = kEnglish,
        .language_policy = {LP::FixedMonolingual, "en", {}},
        .audio_frontend_id = "wav2vec2-ctc.raw-waveform.16khz.mono.v0",
        .runtime_tensor_contract_id = "wav2vec2-ctc.runtime-tensors.v0",
        .tokenizer_id = "wav2vec2-ctc.char.v0",
        .executor_id = "wav2vec2-ctc.ggml-executor.v0",
        .decode_policy = ctc("wav2vec2-ctc.greedy.ctc.v0", 0),
        .phrase_bias = {PB::Shared, {}},
        .orchestration_shape = Shape::Ctc,
        .encoder_stack = BlockStack{"wav2vec2.n_layers", "enc.blk", BlockKind::Wav2Vec2PostNormEncoderLayer},
        .hparam_schema = kWav2Vec2Schema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("wav2vec2-ctc"),
        .pack_import = core("convert_local_wav2vec2_ctc_source_to_runtime_pack"),
        .resident_footprint = kTextFootprint,
        .word_anchor_class = 0,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "xasr-zipformer-transducer",
        .model_family = "xasr-zipformer",
        .adapter_id = "ggml-family-xasr-zipformer-runtime-v1",
        .catalog_family_id = "xasr-zipformer",
        .module_slug = "xasr_zipformer",
        .gguf_architecture_names = kXasrGguf,
        .inventory_index = 6,
        .family_label = "xasr-zipformer",
        .recognized_languages = kEnglishChinese,
        .language_policy = {LP::FixedMultilingual, {}, kEnglishChinese},
        .audio_frontend_id = "xasr-zipformer.fbank80.16khz.mono.v0",
        .runtime_tensor_contract_id = "xasr-zipformer.runtime-tensors.v0",
        .tokenizer_id = "xasr-zipformer.bpe.v0",
        .executor_id = "xasr-zipformer.ggml-executor.v0",
        .decode_policy = dedicated("xasr-zipformer.greedy.transducer.v0",
                                   "Zipformer transducer decoding requires architecture-specific predictor and joiner "
                                   "orchestration."),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason =
            "Zipformer uses multi-resolution encoder blocks and architecture-specific transducer heads.",
        .hparam_schema = kXasrSchema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::FrameSyncAppend,
        .max_safe_chunk_seconds = {Chunk::UnboundedLongForm, 0},
        .quantization_floor = classified("xasr-zipformer-transducer"),
        .pack_import = core("convert_local_xasr_zipformer_source_to_runtime_pack"),
        .resident_footprint = kStreamFootprint,
        .word_anchor_class = 1,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kSecondTailFlag,
    },
    {
        .model_architecture = "moonshine-encoder-decoder",
        .model_family = "moonshine",
        .adapter_id = "ggml-family-moonshine-runtime-v1",
        .catalog_family_id = "moonshine",
        .module_slug = "moonshine",
        .gguf_architecture_names = kMoonshineGguf,
        .inventory_index = 7,
        .family_label = "moonshine",
        .recognized_languages = kEnglish,
        .language_policy = {LP::FixedMonolingual, "en", {}},
        .audio_frontend_id = "moonshine.raw-waveform.16khz.mono.v0",
        .runtime_tensor_contract_id = "moonshine.runtime-tensors.v0",
        .tokenizer_id = "moonshine.spm-bpe.v0",
        .executor_id = "moonshine.ggml-executor.v0",
        .decode_policy = seq2seq("moonshine.greedy.seq2seq.v1"),
        .phrase_bias = {PB::Shared, {}},
        .composer_exclusion_reason =
            "Moonshine's convolutional encoder and decoder graph are not represented by the shared block composer.",
        .hparam_schema = kMoonshineSchema,
        .decoder_state_topology = Topology::EncoderDecoderSelfAndCrossAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .adapter_binding_strategy = AdapterBindingStrategy::MoonshineLora,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("moonshine-encoder-decoder"),
        .pack_import = core("convert_local_moonshine_source_to_runtime_pack"),
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 2,
        .route_flags = {1, 0, 1, 1, 1, 2, 0, 0},
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kSecondTailFlag,
    },
    {
        .model_architecture = "dolphin-ebranchformer-ctc-attention",
        .model_family = "dolphin",
        .adapter_id = "ggml-family-dolphin-runtime-v1",
        .catalog_family_id = "dolphin",
        .module_slug = "dolphin",
        .gguf_architecture_names = kDolphinGguf,
        .inventory_index = 8,
        .family_label = "dolphin",
        .recognized_languages = kChinese,
        .language_policy = {LP::Prompt, "zh", {}},
        .dialect_variants = {DialectVariants::Kind::Listed, kDolphinDialects},
        .audio_frontend_id = "dolphin.fbank80.16khz.mono.v0",
        .runtime_tensor_contract_id = "dolphin.runtime-tensors.v0",
        .tokenizer_id = "dolphin.char.v0",
        .executor_id = "dolphin.ggml-executor.v0",
        .decode_policy = dedicated("dolphin.attention-rescoring.v0",
                                   "Dolphin attention rescoring is a second-pass topology outside the shared CTC and "
                                   "seq2seq greedy drivers."),
        .phrase_bias = {PB::ContextModule, "context_module.context_extractor.word_embedding.weight"},
        .composer_exclusion_reason = "Dolphin composes a Wenet encoder with architecture-specific attention rescoring.",
        .hparam_schema = kDolphinSchema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("dolphin-ebranchformer-ctc-attention"),
        .pack_import = core("convert_local_dolphin_wenet_source_to_runtime_pack"),
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = {1, 0, 1, 1, 1, 3, 0, 0},
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 0,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "sensevoice-sanm-ctc",
        .model_family = "sensevoice",
        .adapter_id = "ggml-family-sensevoice-runtime-v1",
        .catalog_family_id = "sensevoice",
        .module_slug = "sensevoice",
        .gguf_architecture_names = kSenseVoiceGguf,
        .inventory_index = 9,
        .family_label = "sensevoice",
        .recognized_languages = kSenseVoiceLanguages,
        .language_policy = {LP::Selectable, {}, {}},
        .audio_frontend_id = "sensevoice.fbank80-lfr7x6.16khz.mono.v0",
        .runtime_tensor_contract_id = "sensevoice.runtime-tensors.v0",
        .tokenizer_id = "sensevoice.spm-bpe.v0",
        .executor_id = "sensevoice.ggml-executor.v0",
        .decode_policy = ctc("sensevoice.greedy.ctc.v0", 0),
        .phrase_bias = {PB::Shared, {}},
        .orchestration_shape = Shape::Ctc,
        .encoder_stack = BlockStack{"sensevoice.n_layers", "enc.blk", BlockKind::SanMFsmnEncoderLayer},
        .hparam_schema = kSenseVoiceSchema,
        .decoder_state_topology = Topology::None,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("sensevoice-sanm-ctc"),
        .pack_import = core("convert_local_sensevoice_source_to_runtime_pack"),
        .resident_footprint = kTextFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "firered-conformer-aed",
        .model_family = "firered-aed",
        .adapter_id = "ggml-family-firered-aed-runtime-v1",
        .catalog_family_id = "firered-aed",
        .module_slug = "firered_aed",
        .gguf_architecture_names = kFireRedAedGguf,
        .inventory_index = 10,
        .family_label = "firered-aed",
        .recognized_languages = kEnglishChinese,
        .language_policy = {LP::FixedMultilingual, {}, kEnglishChinese},
        .dialect_variants = {DialectVariants::Kind::Unlisted, {}},
        .audio_frontend_id = "firered-aed.fbank80.16khz.mono.v0",
        .runtime_tensor_contract_id = "firered-aed.runtime-tensors.v0",
        .tokenizer_id = "firered-aed.char-spm.v0",
        .executor_id = "firered-aed.ggml-executor.v0",
        .decode_policy = seq2seq("firered-aed.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason =
            "FireRed AED's Conformer encoder and attention decoder are not yet represented by the shared block composer.",
        .hparam_schema = kFireRedAedSchema,
        .decoder_state_topology = Topology::EncoderDecoderSelfAndCrossAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("firered-conformer-aed"),
        .pack_import = core("convert_local_firered_aed_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/firered2-reference-dumper/dump_aed_encoder.py",
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 0,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "firered-llm-conformer-adapter-qwen2",
        .model_family = "firered2-llm",
        .adapter_id = "ggml-family-firered-llm-runtime-v1",
        .catalog_family_id = "firered2-llm",
        .module_slug = "firered_llm",
        .gguf_architecture_names = kFireRedLlmGguf,
        .inventory_index = 11,
        .family_label = "firered2-llm",
        .recognized_languages = kEnglishChinese,
        .language_policy = {LP::FixedMultilingual, {}, kEnglishChinese},
        .audio_frontend_id = "firered-llm.fbank80.16khz.mono.v0",
        .runtime_tensor_contract_id = "firered-llm.runtime-tensors.v0",
        .tokenizer_id = "firered-llm.qwen2-bpe.v0",
        .executor_id = "firered-llm.ggml-executor.v0",
        .decode_policy = seq2seq("firered-llm.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason = "FireRed LLM composes a speech encoder and adapter with a Qwen language-model backbone.",
        .hparam_schema = kFireRedLlmSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::UtteranceComplete,
        .invocation_max_seconds = 40.0f,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("firered-llm-conformer-adapter-qwen2"),
        .pack_import = core("convert_local_firered_llm_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/firered2-reference-dumper/dump_reference.py",
        .resident_footprint = kSplitFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "funasr-nano-sanm-adapter-qwen3",
        .model_family = "funasr-nano",
        .adapter_id = "ggml-family-funasr-nano-runtime-v1",
        .catalog_family_id = "funasr-nano",
        .module_slug = "funasr_nano",
        .gguf_architecture_names = kFunAsrGguf,
        .inventory_index = 12,
        .family_label = "funasr-nano",
        .recognized_languages = kEnglishChinese,
        .language_policy = {LP::FixedMultilingual, {}, kEnglishChinese},
        .audio_frontend_id = "funasr-nano.fbank80-lfr.16khz.mono.v0",
        .runtime_tensor_contract_id = "funasr-nano.runtime-tensors.v0",
        .tokenizer_id = "funasr-nano.qwen3-bpe.v0",
        .executor_id = "funasr-nano.ggml-executor.v0",
        .decode_policy = seq2seq("funasr-nano.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason = "FunASR Nano composes a SAN-M encoder and adaptor with a Qwen language-model decoder.",
        .hparam_schema = kFunAsrSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::UtteranceComplete,
        .invocation_max_seconds = 40.0f,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = classified("funasr-nano-sanm-adapter-qwen3"),
        .pack_import = core("convert_local_funasr_nano_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/publish-model/scripts/funasr_nano_reference_oracle.py",
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "mimo-asr",
        .model_family = "mimo-asr",
        .adapter_id = "ggml-family-mimo-asr-runtime-v1",
        .catalog_family_id = "mimo-asr",
        .module_slug = "mimo_asr",
        .gguf_architecture_names = kMimoGguf,
        .inventory_index = 13,
        .family_label = "mimo-asr",
        .recognized_languages = kMimoLanguages,
        .language_policy = {LP::FixedMultilingual, {}, kMimoLanguages},
        .audio_frontend_id = "mimo-tokenizer-rvq-v0",
        .runtime_tensor_contract_id = "mimo-asr.runtime-tensors.v0",
        .tokenizer_id = "mimo-asr.gpt2-bpe.v0",
        .executor_id = "mimo-asr.ggml-executor.v0",
        .decode_policy = seq2seq("mimo-asr.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason = "MiMo composes a speech tokenizer and input-local adapter with its language-model decoder.",
        .hparam_schema = kMimoSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::UtteranceComplete,
        .invocation_max_seconds = 30.0f,
        .max_safe_chunk_seconds = kBounded30,
        .quantization_floor = {0, "mimo-asr", classify_mimo_tensor, {}},
        .pack_import = {PackImport::Kind::External, {}, nullptr, "tooling/mimo-asr/convert_mimo_asr.py"},
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "moss-transcribe-diarize-whisper-qwen3",
        .model_family = "moss-transcribe-diarize",
        .adapter_id = "ggml-family-moss-transcribe-diarize-runtime-v1",
        .catalog_family_id = "moss-transcribe-diarize",
        .module_slug = "moss_transcribe_diarize",
        .gguf_architecture_names = kMossGguf,
        .inventory_index = 14,
        .family_label = "moss-transcribe-diarize",
        .recognized_languages = kMossLanguages,
        .language_policy = {LP::AutoDetectOnly,
                            "MOSS-Transcribe-Diarize auto-detects the source language via its Qwen3 decoder and does not "
                            "accept an explicit selection; use a multilingual Whisper pack to force or report a language.",
                            {}},
        .audio_frontend_id = "moss-transcribe-diarize.fbank80.16khz.mono.v0",
        .runtime_tensor_contract_id = "moss-transcribe-diarize.runtime-tensors.v0",
        .tokenizer_id = "moss-transcribe-diarize.qwen3-bpe.v0",
        .executor_id = "moss-transcribe-diarize.ggml-executor.v0",
        .decode_policy = seq2seq("moss-transcribe-diarize.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Unsupported, {}},
        .composer_exclusion_reason =
            "MOSS transcription/diarization uses an architecture-specific audio encoder and decoder graph.",
        .hparam_schema = kMossSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::UtteranceComplete,
        .scoped_slice = ScopedSlice{60.0f, 30.0f, 60.0f},
        .invocation_max_seconds = 60.0f,
        .max_safe_chunk_seconds = {Chunk::UnboundedFixedWindow, 0},
        .quantization_floor = classified("moss-transcribe-diarize-whisper-qwen3"),
        .pack_import = core("convert_local_moss_transcribe_diarize_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/moss-reference-dumper/dump_golden.py",
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 0, .capability_b8 = 2,
        .tail_flags = kNoTailFlags,
    },
    {
        .model_architecture = "granite-speech",
        .model_family = "granite-speech",
        .adapter_id = "ggml-family-granite-speech-runtime-v1",
        .catalog_family_id = "granite-speech",
        .module_slug = "granite_speech",
        .gguf_architecture_names = kGraniteGguf,
        .inventory_index = 15,
        .family_label = "granite-speech",
        .recognized_languages = kGraniteLanguages,
        .language_policy = {LP::AutoDetectOnly,
                            "Granite Speech auto-detects the source language through free-text prompting and does not "
                            "accept an explicit selection.",
                            {}},
        .audio_frontend_id = "granite-speech.mel80x2.16khz.mono.v0",
        .runtime_tensor_contract_id = "granite-speech.runtime-tensors.v0",
        .tokenizer_id = "granite-speech.gpt2-bpe.v0",
        .executor_id = "granite-speech.ggml-executor.v0",
        .decode_policy = seq2seq("granite-speech.greedy.seq2seq.v0"),
        .phrase_bias = {PB::Shared, {}},
        .composer_exclusion_reason =
            "Granite Speech composes a Conformer encoder and Q-Former projector with its language-model decoder.",
        .hparam_schema = kGraniteSchema,
        .decoder_state_topology = Topology::CausalSelfAttentionKv,
        .partial_granularity = Granularity::RevisableSnapshot,
        .invocation_max_seconds = 381.0f,
        .max_safe_chunk_seconds = {Chunk::UnboundedLongForm, 0},
        .quantization_floor = classified("granite-speech"),
        .pack_import = core("convert_local_granite_speech_source_to_runtime_pack"),
        .reference_dumper_path = "tooling/granite-speech-reference-dumper/dump_golden.py",
        .fixture_note = "EOT-id contract requires a fixture vocab larger than 100257",
        .resident_footprint = kDecoderFootprint,
        .word_anchor_class = 3,
        .route_flags = kRouteFlags,
        .capability_b1 = 0, .capability_b2 = 0, .capability_b3 = 0, .capability_b4 = 1, .capability_b8 = 1,
        .tail_flags = kNoTailFlags,
    },
};

// Stops the build when an entry is added or removed without updating the count. It checks the
// number only: duplicate ids, or an inventory_index that differs from the entry's position, still
// compile.
static_assert(std::size(kInventory) == 16);

}  // namespace

// Returns a view of the bound table. The table is a function-local static, so the span and
// pointers into it stay valid until static destruction, and callers have nothing to free. The
// first call pays for the copy and the binding, and later calls only return the view.
std::span<const BuiltinArchitectureDescriptor> builtin_inventory() {
    // C++ runs this initializer once even when several threads make the first call together; the
    // others wait for it. Should it throw, the static stays uninitialized and the next call tries
    // again.
    static const auto bound = [] {
        // Binding needs a writable table, but kInventory is constexpr and cannot be modified,
        // hence the copy. The string literals and constant arrays have static storage, so views of
        // them remain valid in the copy.
        auto inventory = std::to_array(kInventory);
        // Must run before the table is published, as the static is const from then on. It must not
        // call builtin_inventory or find_builtin_descriptor, directly or indirectly: re-entering
        // the initialization of a static from within itself is undefined behavior. It has to work
        // on the table it is passed.
        bind_builtin_families(inventory);
        return inventory;
    }();
    // The std::array converts to a span over its elements without copying them.
    return bound;
}

// Scans the bound table from the front and returns the first exact match, or null when there is
// none, so callers must test the result. Matching is case-sensitive and looks at
// model_architecture only: "whisper-encoder-decoder" is found, while the GGUF name "whisper" is
// not. The pointer refers to the static table and must not be deleted.
const BuiltinArchitectureDescriptor* find_builtin_descriptor(std::string_view architecture_id) {
    // Has to bind by reference. With a copy, the address returned below would point to a loop
    // variable that no longer exists.
    for (const auto& d : builtin_inventory()) {
        if (d.model_architecture == architecture_id) return &d;
    }
    // An unknown or empty id ends here, as no entry has an empty model_architecture.
    // builtin_partial_granularity relies on this null to choose its fallback.
    return nullptr;
}

// Builds a new map from catalog_family_id to whether word_anchor_class is 0. With the builtin
// table that gives sixteen keys, true for whisper, parakeet, parakeet-tdt and wav2vec2 and false
// for the rest. The table is a parameter, so any span of descriptors will do, and an empty one
// yields an empty map.
std::map<std::string, bool> native_word_anchor_support_by_family(std::span<const BuiltinArchitectureDescriptor> inventory) {
    std::map<std::string, bool> support;
    // If two descriptors share a family id, the later one replaces the earlier result; the values
    // are not combined. The key is copied into a std::string, so the map does not depend on the
    // descriptors' lifetime.
    for (const auto& d : inventory) support.insert_or_assign(std::string(d.catalog_family_id), d.word_anchor_class == 0);
    return support;
}

// Needs both conditions. Whisper has anchor class 0 but keeps decoder key/value state, so it fails
// the first; SenseVoice has no such state but anchor class 3, so it fails the second. Of the
// builtin entries, the two Parakeet ones, wav2vec2 and Zipformer pass.
bool native_timeline_is_reliable(const BuiltinArchitectureDescriptor& d) {
    // The limit here is 1, while native_word_anchor_support_by_family accepts 0 only. Zipformer,
    // with class 1, therefore has a reliable timeline but is reported there as having no native
    // word anchors. Keep the two tests apart.
    return d.decoder_state_topology == DecoderStateTopology::None && d.word_anchor_class <= 1;
}

}  // namespace vestral::arch
