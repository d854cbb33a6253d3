#!/usr/bin/python3
"""Writes the seed corpus of the derived text store fuzz target into derived_text_store_corpus/:
stores of each version (a plain record, a timed translation, a reservation and a tombstone; the
fuzz shim recomputes their hash-derived fields), then 0x1e and a text for the canonical rules."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\x1e"
HEX = "0" * 64
KEYS = {"scopeId": "s", "trackId": "t", "version": 2, "sourceId": "history:h", "sourceRevision": 1,
        "operation": "translate", "provider": "google_free", "profileId": "google"}
PLAIN = dict(KEYS, id="s:t:2", content={"kind": "plain_text", "text": "Hallo\nWelt"}, createdAtMs=1000)
CUE = {"id": "c1", "sourceCueId": "c1", "start": 0.5, "end": 1.25, "sourceText": "Hello", "translatedText": "Hallo",
       "timing": {"start": "explicit", "end": "explicit"}, "paragraphBreakBefore": True, "speakerLabel": "Ann"}
TIMED = dict(KEYS, id="record-v1-" + HEX, version=3, createdAtMs=1000, completedAtMs=2000,
             content={"kind": "timed_translation", "schemaVersion": 1, "sourceCueSetId": "cue-set-" + HEX,
                      "timingBasis": "segments", "sourceTimelineQuality": "forced_aligned", "sourceLanguage": "en",
                      "targetLanguage": "de", "cues": [CUE, dict(CUE, start=1.25, end=2, paragraphBreakBefore=False)]})
DESCRIPTOR = {"scopeId": "s", "trackId": "t2", "sourceId": "history:h", "sourceRevision": 1, "operation": "translate",
              "provider": "google_free", "profileId": "google", "sourceCueSetId": "cue-set-" + HEX, "timingBasis": "subtitle_cues",
              "sourceTimelineQuality": "native_reliable", "sourceLanguage": "en", "targetLanguage": "fr",
              "cues": [{k: v for k, v in CUE.items() if k != "translatedText"}]}
RESERVATION = {"token": "reservation-v1-" + "a" * 64, "descriptorDigest": HEX, "scopeId": "s", "trackId": "t2", "sourceRevision": 1,
               "reservedBytes": 1, "descriptor": DESCRIPTOR, "recordSlot": 2, "issuedAtMs": 1000, "expiresAtMs": 31000}
TOMBSTONE = {"historyId": "h2", "storage": "desktop", "sourceId": "history:h2", "sourceRevision": 1, "createdAtMs": 5}
LEGACY = {k: v for k, v in PLAIN.items() if k != "content"}
LEGACY["text"] = "  Hallo\r\n\r\nWelt\t"


def seed(store, text):
    return json.dumps(store, ensure_ascii=False).encode() + SEP + text.encode()


SEEDS = {
    "current": seed({"version": 3, "records": [PLAIN, TIMED], "reservations": [RESERVATION], "tombstones": [TOMBSTONE]},
                    "  e\u0301\t\tx\r\n\r\n\u0085y\u3000"),
    "version_2": seed({"version": 2, "records": [PLAIN]}, "\u1e9b\u0323 \u00a0 z"),
    "legacy": seed({"version": 1, "records": [LEGACY]}, "a\u200bb\r\r\n\x01c"),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, "derived_text_store_corpus", name), "wb") as f:
            f.write(data)
