#!/usr/bin/python3
"""Trains the embedded Stream-VAD weights: the causal DFSMN on synthetic speech in noise.

    OMP_NUM_THREADS=3 /usr/bin/python3 scripts/stream_vad_train.py OUT_BLOB [--compare BLOB ...]

espeak-ng speaks varied texts in several voices, speeds and pitches (sox resamples them to 16 kHz
mono). Each six-second clip places utterances at random levels between stretches of silence and
mixes in seeded noise (digital silence, white, pink, brown, mains hum) at random levels; the clip
is rounded to PCM16 as a realtime session receives it. A frame is labelled speech when the clean
speech of its 25 ms window lies within 35 dB of its utterance's loudest frame; pauses shorter than
200 ms inside an utterance count as speech. Features are the engine's 80-bin Povey filterbank,
computed here in batches with torchaudio's Kaldi mel banks (the same values as torchaudio's Kaldi
fbank and the engine's front end, up to float rounding), normalised by the training set's CMVN,
which the blob carries.

The held-out set uses other texts, other voices and other noise (amplitude-modulated pink noise
besides new seeds of the training kinds). The script prints the held-out frame accuracy (threshold
0.5, every clip scored from empty caches as a fresh session) of the trained weights and of every
--compare blob. Seeds are fixed, so a run with the same packages gives the same blob; the build
never runs this script, it embeds the committed blob.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torchaudio

import stream_vad_blob

RATE, CLIP_SAMPLES, HOP, WIN = 16000, 6 * 16000, 160, 400
IN, HID, MEM, TAPS, BLOCKS = (stream_vad_blob.IN, stream_vad_blob.HID, stream_vad_blob.MEM, stream_vad_blob.TAPS,
                              stream_vad_blob.BLOCKS)
LABEL_RANGE_DB, GAP_FILL_FRAMES = 35.0, 20

TEXTS = {
    "en": ["Could you bring the documents to the station before six",
           "The dogs were running along the beach until the rain started",
           "Please remember to switch off the lights when you leave the room",
           "We drove across the mountains and stopped at a small village for lunch",
           "Her brother fixed the old bicycle with a few spare parts, and it worked",
           "Nobody expected the meeting to last for more than three hours",
           "A cold wind was blowing from the north as the ship left the harbour",
           "The library opens at nine on weekdays and at ten on Saturdays",
           "If the train is late again, we will take a taxi to the airport",
           "Thirty seven people signed the letter, but only four of them came",
           "Fresh bread, cheese and a bottle of water are all we need",
           "The engineer measured the voltage twice before touching the wires"],
    "de": ["Wir sehen uns übermorgen nach der Arbeit im Park",
           "Das Wetter war so schlecht, dass wir den Ausflug verschoben haben",
           "Meine Schwester arbeitet seit zwei Jahren in einer kleinen Buchhandlung",
           "Kannst du mir bitte sagen, wo die nächste Apotheke ist",
           "Im Sommer fahren viele Familien an die Ostsee",
           "Der Zug nach Hamburg hat leider zwanzig Minuten Verspätung"],
    "fr": ["Nous avons rendez-vous devant la mairie à trois heures",
           "Il pleuvait depuis le matin, alors nous sommes restés à la maison",
           "La boulangerie du coin vend le meilleur pain de la ville",
           "Pouvez-vous répéter la question plus lentement, s'il vous plaît",
           "Les enfants ont construit un château de sable sur la plage",
           "Mon voisin joue du piano tous les soirs après le dîner"],
    "es": ["Mañana vamos a visitar a mis abuelos en el campo",
           "El autobús llegó tarde y perdimos el comienzo de la película",
           "Me gustaría reservar una mesa para cuatro personas esta noche",
           "La profesora explicó el problema con mucha paciencia",
           "Durante el verano las calles de la ciudad están casi vacías",
           "Compramos frutas y verduras en el mercado del sábado"],
    "it": ["Domani mattina andiamo al mercato a comprare la frutta",
           "Il treno per Milano parte dal binario numero sette",
           "Mia nonna prepara la pasta fresca ogni domenica",
           "Abbiamo camminato lungo il fiume fino al tramonto"],
    "nl": ["Morgen gaan we met de fiets naar het strand",
           "De winkel op de hoek is op zondag gesloten",
           "Hij heeft het boek in één avond uitgelezen",
           "We wachten al een half uur op de bus"],
    "pt": ["Amanhã vamos almoçar na casa dos meus pais",
           "O navio chegou ao porto depois de uma longa viagem",
           "Ela estuda música no conservatório há cinco anos",
           "Precisamos de comprar pão e leite antes de voltar"],
    "pl": ["Jutro rano pojedziemy pociągiem do Krakowa",
           "W ogrodzie rosną jabłonie i kilka krzaków malin",
           "Mój brat gra na gitarze w małym zespole",
           "Proszę zamknąć okno, bo jest bardzo zimno"],
}
# Spoken only in the held-out set.
HELD_OUT_TEXTS = {
    "en": ["The museum will close early because of the storm warning",
           "My neighbour grows tomatoes, beans and sunflowers behind the garage",
           "Turn left at the second crossing and follow the signs to the hospital",
           "Eleven students passed the exam, and two of them got full marks"],
    "es": ["El río creció tanto que cerraron el puente durante dos días",
           "Mi hermana trabaja como enfermera en un hospital del centro"],
    "pt": ["O mercado abre cedo e fecha ao meio dia aos domingos",
           "Choveu a noite inteira e as ruas ficaram alagadas"],
    "fr": ["Le facteur passe vers onze heures sauf le dimanche",
           "Nous avons trouvé un petit chat caché sous la voiture"],
    "de": ["Am Wochenende haben wir den ganzen Keller aufgeräumt",
           "Der Arzt hat mir geraten, mehr Wasser zu trinken"],
}
TRAIN_VOICES = ["en-us", "en-gb", "de", "fr-fr", "es", "it", "nl", "pt", "pl"]
TRAIN_VARIANTS = ["", "+m1", "+m2", "+m3", "+f1", "+f2", "+f3", "+klatt", "+klatt2"]
HELD_OUT_VOICES = ["en-us-nyc", "en-gb-scotland", "en-029", "es-419", "pt-br", "fr-be", "de"]
HELD_OUT_VARIANTS = ["+m4", "+m6", "+f4", "+f5", "+klatt3", "+croak"]
TRAIN_NOISES = ["silence", "white", "pink", "brown", "hum"]
HELD_OUT_NOISES = ["silence", "white", "pink", "brown", "hum", "modulated"]


def voice_language(voice):
    return voice.split("-")[0] if voice.split("-")[0] in TEXTS else voice[:2]


def training_text(rng, language):
    """A sentence of the language, or a shuffle of its words, sometimes with a pause in it."""
    sentences = TEXTS[language]
    if rng.random() < 0.4:
        return sentences[rng.integers(len(sentences))]
    words = " ".join(sentences).replace(",", "").split()
    picked = [words[i] for i in rng.integers(len(words), size=rng.integers(3, 15))]
    if len(picked) > 5 and rng.random() < 0.5:
        picked[rng.integers(2, len(picked) - 2)] += ","
    return " ".join(picked)


def synthesise(job):
    """One espeak-ng utterance at 16 kHz."""
    voice, rate, pitch, text = job
    with tempfile.TemporaryDirectory() as tmp:
        wav, raw = os.path.join(tmp, "u.wav"), os.path.join(tmp, "u.raw")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-w", wav, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["sox", "-V1", wav, "-r", str(RATE), "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw",
                        raw], check=True)
        return np.fromfile(raw, dtype="<f4").astype(np.float64)


def utterances(rng, count, voices, variants, texts_of):
    jobs = [(voices[rng.integers(len(voices))] + variants[rng.integers(len(variants))], int(rng.integers(110, 240)),
             int(rng.integers(15, 90)), None) for _ in range(count)]
    jobs = [(v, r, p, texts_of(voice_language(v))) for v, r, p, _ in jobs]
    with ThreadPoolExecutor(3) as pool:
        return [u for u in pool.map(synthesise, jobs) if u.size > WIN]


def frame_energy_db(x):
    n = (x.size - WIN) // HOP + 1
    idx = np.arange(WIN)[None, :] + HOP * np.arange(n)[:, None]
    return 10.0 * np.log10(np.mean(x[idx] ** 2, axis=1) + 1e-12)


def utterance_labels(u):
    """Speech frames of a clean utterance, with its short pauses filled, and their mean power."""
    db = frame_energy_db(u)
    speech = db > db.max() - LABEL_RANGE_DB
    on = np.flatnonzero(speech)
    for a, b in zip(on[:-1], on[1:]):
        if b - a <= GAP_FILL_FRAMES:
            speech[a:b] = True
    return speech, np.mean(10 ** (db[speech] / 10))


def noise(rng, kind, n):
    """Unit-RMS noise of a kind."""
    if kind == "silence":
        return np.zeros(n)
    if kind == "hum":
        t = np.arange(n) / RATE
        f0 = (50.0, 60.0)[rng.integers(2)]
        x = sum(rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 2 * np.pi)) for h in (1, 2, 3, 5))
        x = x + 0.05 * rng.standard_normal(n)
    else:
        spectrum = np.fft.rfft(rng.standard_normal(n))
        f = np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0)
        tilt = {"white": 0.0, "pink": 0.5, "brown": 1.0, "modulated": 0.5}[kind]
        x = np.fft.irfft(spectrum / f ** tilt, n)
        if kind == "modulated":  # traffic or wind: a slow swell
            t = np.arange(n) / RATE
            x *= 1.0 + 0.8 * np.sin(2 * np.pi * rng.uniform(0.2, 1.5) * t + rng.uniform(0, 2 * np.pi))
    return x / max(1e-12, np.sqrt(np.mean(x ** 2)))


def frames_of(n_samples):
    return (n_samples - WIN) // HOP + 1


def clip(rng, pool, noises):
    """PCM16 samples of one clip and its frame labels."""
    clean = np.zeros(CLIP_SAMPLES)
    label = np.zeros(frames_of(CLIP_SAMPLES), dtype=bool)
    # Utterances start on a frame boundary, so their frames are the clip's frames.
    frame = int(rng.integers(0, 150))
    speech_power = 0.0
    while rng.random() > 0.1 and HOP * frame < CLIP_SAMPLES - RATE // 4:
        u = pool[rng.integers(len(pool))]
        u = u * 10 ** (rng.uniform(-28, -1) / 20) / np.abs(u).max()
        at, n = HOP * frame, min(u.size, CLIP_SAMPLES - HOP * frame)
        clean[at:at + n] = u[:n]
        lab, power = utterance_labels(u)
        lab = lab[:label.size - frame]
        label[frame:frame + lab.size] |= lab
        speech_power = max(speech_power, power)
        frame += u.size // HOP + int(rng.integers(20, 180))
    kind = noises[rng.integers(len(noises))]
    if speech_power > 0 and kind != "silence":
        level = math.sqrt(speech_power) * 10 ** (-rng.uniform(0, 35) / 20)
    else:
        level = 10 ** (rng.uniform(-70, -20) / 20)
    x = clean + level * noise(rng, kind, CLIP_SAMPLES)
    pcm = np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16)
    return pcm, label


MEL_BANKS = torch.nn.functional.pad(
    torchaudio.compliance.kaldi.get_mel_banks(IN, 512, float(RATE), 20.0, 8000.0, 100.0, -500.0, 1.0)[0], (0, 1))
POVEY = (0.5 - 0.5 * torch.cos(2 * math.pi * torch.arange(WIN, dtype=torch.float32) / (WIN - 1))) ** 0.85


def fbank(pcm):
    """The engine's Povey filterbank of PCM16 clips [clips, samples]: [clips, frames, 80]."""
    x = torch.from_numpy(pcm.astype(np.float32)).unfold(-1, WIN, HOP)
    x = x - x.mean(-1, keepdim=True)
    x = torch.cat([x[..., :1] * (1 - 0.97), x[..., 1:] - 0.97 * x[..., :-1]], -1) * POVEY
    power = torch.fft.rfft(x, 512).abs() ** 2
    return torch.log(torch.clamp(power @ MEL_BANKS.T, min=torch.finfo(torch.float32).eps))


def dataset(rng, count, pool, noises):
    clips = [clip(rng, pool, noises) for _ in range(count)]
    feats = torch.cat([fbank(np.stack([pcm for pcm, _ in clips[i:i + 16]])) for i in range(0, count, 16)])
    return feats, torch.from_numpy(np.stack([lab for _, lab in clips]).astype(np.float32))


class Dfsmn(torch.nn.Module):
    """The engine's causal DFSMN: memory layers see the current frame and the 19 before it."""

    def __init__(self):
        super().__init__()
        self.fc1, self.fc2 = torch.nn.Linear(IN, HID), torch.nn.Linear(HID, MEM)
        self.fsmn1 = torch.nn.Parameter(torch.empty(MEM, TAPS).uniform_(-0.05, 0.05))
        self.block_fc1 = torch.nn.ModuleList(torch.nn.Linear(MEM, HID) for _ in range(BLOCKS))
        self.block_fc2 = torch.nn.ModuleList(torch.nn.Linear(HID, MEM, bias=False) for _ in range(BLOCKS))
        self.lookback = torch.nn.ParameterList(
            torch.nn.Parameter(torch.empty(MEM, TAPS).uniform_(-0.05, 0.05)) for _ in range(BLOCKS))
        self.dnn, self.out = torch.nn.Linear(MEM, HID), torch.nn.Linear(HID, 1)
        self.register_buffer("mean", torch.zeros(IN))
        self.register_buffer("inv_stddev", torch.ones(IN))

    @staticmethod
    def memory(x, taps):
        """x: [batch, frames, 128]; x plus the tap-weighted window of its last 20 frames."""
        padded = torch.nn.functional.pad(x.transpose(1, 2), (TAPS - 1, 0))
        return x + torch.nn.functional.conv1d(padded, taps.unsqueeze(1), groups=MEM).transpose(1, 2)

    def forward(self, feats):
        """Logits of [batch, frames, 80] filterbank frames."""
        x = (feats - self.mean) * self.inv_stddev
        h = self.memory(torch.relu(self.fc2(torch.relu(self.fc1(x)))), self.fsmn1)
        for fc1, fc2, taps in zip(self.block_fc1, self.block_fc2, self.lookback):
            h = h + self.memory(fc2(torch.relu(fc1(h))), taps)
        return self.out(torch.relu(self.dnn(h))).squeeze(-1)

    def blob_values(self):
        t = lambda p: p.detach().reshape(-1).tolist()
        v = {"dfsmn.fc1.weight": t(self.fc1.weight), "dfsmn.fc1.bias": t(self.fc1.bias),
             "dfsmn.fc2.weight": t(self.fc2.weight), "dfsmn.fc2.bias": t(self.fc2.bias),
             "dfsmn.fsmn1.lookback": t(self.fsmn1), "dfsmn.dnn.weight": t(self.dnn.weight),
             "dfsmn.dnn.bias": t(self.dnn.bias), "out.weight": t(self.out.weight), "out.bias": t(self.out.bias),
             "frontend.cmvn.mean": t(self.mean), "frontend.cmvn.inv_stddev": t(self.inv_stddev),
             "hparams": stream_vad_blob.HPARAMS}
        for i in range(BLOCKS):
            p = "dfsmn.block%d." % i
            v[p + "fc1.weight"], v[p + "fc1.bias"] = t(self.block_fc1[i].weight), t(self.block_fc1[i].bias)
            v[p + "fc2.weight"], v[p + "lookback"] = t(self.block_fc2[i].weight), t(self.lookback[i])
        return v

    def load_blob(self, blob):
        """Loads the tensors of a blob in the engine's layout."""
        tensors = stream_vad_blob.read_blob(blob)
        get = lambda name: torch.from_numpy(tensors[name].copy())
        with torch.no_grad():
            for module, name in [(self.fc1, "dfsmn.fc1"), (self.fc2, "dfsmn.fc2"), (self.dnn, "dfsmn.dnn"),
                                 (self.out, "out")]:
                module.weight.copy_(get(name + ".weight"))
                module.bias.copy_(get(name + ".bias"))
            self.fsmn1.copy_(get("dfsmn.fsmn1.lookback"))
            for i in range(BLOCKS):
                p = "dfsmn.block%d." % i
                self.block_fc1[i].weight.copy_(get(p + "fc1.weight"))
                self.block_fc1[i].bias.copy_(get(p + "fc1.bias"))
                self.block_fc2[i].weight.copy_(get(p + "fc2.weight"))
                self.lookback[i].copy_(get(p + "lookback"))
            self.mean.copy_(get("frontend.cmvn.mean"))
            self.inv_stddev.copy_(get("frontend.cmvn.inv_stddev"))


def accuracy(model, feats, labels):
    with torch.no_grad():
        return ((model(feats) > 0.0) == (labels > 0.5)).float().mean().item()


def train(model, feats, labels, rng, epochs, batch):
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    steps = epochs * (feats.shape[0] // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps, pct_start=0.1)
    loss_fn = torch.nn.BCEWithLogitsLoss()
    step = 0
    for epoch in range(epochs):
        order = torch.from_numpy(rng.permutation(feats.shape[0]))
        total = 0.0
        for b in range(feats.shape[0] // batch):
            idx = order[b * batch:(b + 1) * batch]
            loss = loss_fn(model(feats[idx]), labels[idx])
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            opt.step()
            sched.step()
            total += loss.item()
            step += 1
            if step % 20 == 0:
                print("step %d/%d: loss %.4f" % (step, steps, loss.item()), flush=True)
        print("epoch %d: mean loss %.4f" % (epoch + 1, total / (feats.shape[0] // batch)), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--compare", nargs="*", default=[])
    parser.add_argument("--epochs", type=int, default=2)
    args = parser.parse_args()
    torch.manual_seed(20261218)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "3")))
    rng = np.random.default_rng(20261218)

    train_pool = utterances(rng, 500, TRAIN_VOICES, TRAIN_VARIANTS, lambda lang: training_text(rng, lang))
    held_pool = utterances(rng, 100, HELD_OUT_VOICES, HELD_OUT_VARIANTS,
                           lambda lang: HELD_OUT_TEXTS[lang][rng.integers(len(HELD_OUT_TEXTS[lang]))])
    train_feats, train_labels = dataset(rng, 640, train_pool, TRAIN_NOISES)
    held_feats, held_labels = dataset(rng, 160, held_pool, HELD_OUT_NOISES)
    print("training frames %d (%.1f%% speech), held-out frames %d (%.1f%% speech)" % (
        train_labels.numel(), 100 * train_labels.mean().item(), held_labels.numel(), 100 * held_labels.mean().item()))

    model = Dfsmn()
    flat = train_feats.reshape(-1, IN)
    model.mean.copy_(flat.mean(0))
    model.inv_stddev.copy_(1.0 / flat.std(0))
    train(model, train_feats, train_labels, rng, args.epochs, 4)
    model.eval()
    with open(args.out, "wb") as f:
        f.write(stream_vad_blob.blob_bytes(model.blob_values()))
    print("held-out frame accuracy: %.4f trained" % accuracy(model, held_feats, held_labels))
    for path in args.compare:
        other = Dfsmn()
        with open(path, "rb") as f:
            other.load_blob(f.read())
        print("held-out frame accuracy: %.4f %s" % (accuracy(other, held_feats, held_labels), path))


if __name__ == "__main__":
    sys.exit(main())
