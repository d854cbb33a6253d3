# Fuzz target for the safetensors reader of checkpoint folders: the header check, the mapped file and
# the dtype decoders on arbitrary bytes. The shim compiles the reader, its error texts and the tensor
# byte writers itself.
vestral_sources_fuzz_target(safetensors-fuzz LABEL safetensors CORPUS safetensors_corpus
  SOURCES pack_import/safetensors.cpp pack_import/tensor_bytes.cpp pack_import/local_source_import_error.cpp
  LINK -Wl,--allow-multiple-definition)
