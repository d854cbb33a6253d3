# Fuzz target for the update check: a release manifest, the artifact it offers and the trusted
# comment of the artifact's signature, which the target signs with its own updater key; seeded
# with the manifests the release host serves (fuzz/make_update_corpus.sh writes them).
vestral_sources_fuzz_target(update-check-fuzz LABEL desktop CORPUS update_corpus
  SOURCES updater/update_checker.cpp updater/update_manifest.cpp updater/update_download.cpp
          updater/update_commands.cpp updater/update_install.cpp updater/http_get.cpp updater/semver.cpp
          updater/minisign.cpp records/update_records.cpp
          desktop_log/desktop_log.cpp desktop_log/log_sanitize.cpp desktop_log/log_timestamp.cpp records/text_sanitizers.cpp
  LINK -lcurl)
