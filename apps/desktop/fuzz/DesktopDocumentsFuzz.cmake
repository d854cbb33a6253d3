# Fuzz target for the texts the desktop reads into its records besides the page's arguments: its
# stored documents (local settings, remote compute state, kernel selection, system text history,
# a saved credential) and the kernel's and a release's replies; seeded with small documents and
# replies.
vestral_sources_fuzz_target(desktop-documents-fuzz LABEL desktop CORPUS desktop_documents_corpus
  SOURCES records/daemon_records.cpp records/desktop_settings.cpp records/devices_probe.cpp records/kernel_selection.cpp
          records/pairing_records.cpp records/remote_compute_state.cpp records/server_pairing_records.cpp
          records/system_text_history_records.cpp records/text_provider_records.cpp records/update_records.cpp
          records/derived_text_content.cpp)
