# Fuzz target for the safetensors reader of checkpoint folders: the header check, the mapped file and
# the dtype decoders on arbitrary bytes, and the speaker embedders' raw weights reader beside. The
# shim compiles the readers, their error texts and the tensor byte writers itself.
vestral_sources_fuzz_target(safetensors-fuzz LABEL safetensors CORPUS safetensors_corpus
  SOURCES pack_import/safetensors.cpp pack_import/tensor_bytes.cpp pack_import/local_source_import_error.cpp
    speaker_packs/embedder_weights.cpp
  LINK -Wl,--allow-multiple-definition)
