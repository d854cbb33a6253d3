# Fuzz target for the families' config geometry readers (Zipformer's config.json and its pack keys,
# ReDimNet's model_config and its pack keys, FunASR-Nano's meta, the Parakeet, wav2vec2, MOSS,
# Qwen3-ASR, Granite Speech, Moonshine and Cohere importers' config checks, MiMo's pack key readers)
# on arbitrary bytes. The shim
# compiles the readers and the JSON sources they parse with itself.
file(GLOB family_configs_json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(family-configs-fuzz LABEL family_configs CORPUS family_configs_corpus
  SOURCES models/xasr_zipformer/import/metadata.cpp models/redimnet/import/geometry.cpp
    models/funasr_nano/import/meta_json.cpp models/parakeet/checkpoint_import.cpp models/parakeet/checkpoint_config.cpp
    models/parakeet/runtime_config.cpp
    models/wav2vec2_ctc/import/checkpoint_import.cpp models/moss_td/import/checkpoint_import.cpp
    models/qwen/checkpoint_import.cpp models/qwen/checkpoint_config.cpp models/granite_speech/import/checkpoint_import.cpp
    models/granite_speech/import/checkpoint_config.cpp models/granite_speech/import/pack_metadata.cpp
    models/moonshine/checkpoint_import.cpp models/moonshine/geometry.cpp
    models/mimo_asr/import/pack_metadata.cpp models/cohere/checkpoint_import.cpp models/cohere/checkpoint_config.cpp
    models/cohere/hyperparameters.cpp
    ${family_configs_json_sources}
  LINK -Wl,--allow-multiple-definition)
