#!/usr/bin/python3
"""Writes the seed corpus of the home documents fuzz target into home_documents_corpus/: inputs
whose parts, cut at 0x1e, are a config.json, a default-selection.json, a model ref record and a
history transcript body, each small and in the forms the readers accept (object and positional)."""
import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\x1e"
DIGEST = "ab" * 32


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def selection(**values):
    doc = {"schema_version": 2, "selection_generation": 7, "status": "installed", "pull": "whisper-tiny:q8",
           "model_id": "whisper-tiny", "quant": "q8", "architecture_id": "whisper-encoder-decoder",
           "expected_pack": {"sha256": DIGEST, "size_bytes": 4096}, "quant_preference": {"mode": "auto"},
           "execution_intent": "local:auto", "checksum": ""}
    doc.update(values)
    doc["checksum"] = hashlib.sha256(compact(doc).encode()).hexdigest()
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


CONFIG = {"default_model": "whisper-tiny", "default_backend": "native", "media": {"ffmpeg_bin": "/usr/bin/ffmpeg"},
          "download_source": {"mode": "auto_region", "prefer_china": True}, "models_dir": None,
          "preferences": {"language": "de", "hotwords": ["Vestral"], "hotword_boost": 1.5, "theme": "dark",
                          "inference_threads": 4, "quant_preference": {"mode": "pinned", "quant": "q4km"},
                          "execution_target": " cuda0 ", "history_retention": "never", "idle_unload": "2m",
                          "max_media_duration_seconds": 60, "realtime_idle_timeout_seconds": 0}}
REF = {"model_id": "whisper-tiny", "display_name": "Whisper Tiny", "quant": "q8_0", "suffix": "q8", "pull": "whisper-tiny:q8",
       "filename": "whisper-tiny-q8.gguf", "path": "/elsewhere", "url": "https://example.invalid/p", "hf_revision": "main",
       "sha256": DIGEST, "size_bytes": 4096, "installed_at_unix_seconds": 1700000000, "extra": [1]}
BODY = {"segments": [{"start": 0, "end": 1.5, "text": "  hello \t world ", "speaker": "S0",
                      "words": [{"word": "hello", "start": 0, "end": 0.5, "confidence": 0.9}]}],
        "subtitle_cues": [{"start": 0, "end": 3e39, "text": "cue"}], "timeline_quality": "forced_aligned"}


def seed(*parts):
    return SEP.join(p if isinstance(p, bytes) else p.encode() for p in parts)


SEEDS = {
    "full_home": seed(json.dumps(CONFIG), selection(), json.dumps(REF), json.dumps(BODY)),
    "positional": seed('{"preferences": [2, "de", true], "media": ["ff"], "download_source": ["pinned", "weights"]}',
                       selection(status="not_installed", pull=None, quant=None, expected_pack=None,
                                 quant_preference=["pinned", "q8"]),
                       json.dumps(list(REF.values())[:12]), '[{"start": 1, "end": 2, "text": "older bare segments"}]'),
    "unset_selection": seed('{"preferences": {"max_media_duration_seconds": 0}}',
                            selection(status="unset", pull=None, model_id=None, quant=None, architecture_id=None,
                                      expected_pack=None)),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "home_documents_corpus", name), "wb") as f:
            f.write(data)
