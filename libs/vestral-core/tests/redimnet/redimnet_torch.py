"""An independent torch model of the ReDimNet2 speaker embedder, for the test scripts.

Written from the architecture description: a convolutional log-mel front end (signal
normalisation, pre-emphasis, a 400-tap Hamming STFT every `hop` samples as two convolutions,
power, mel matrix, log, mean over time removed), a 2-D stem, stages that each aggregate all
earlier 1-D maps with per-channel softmax weights, reshape them to 2-D, downsample (grouped,
kernel = stride), run depthwise-separable residual blocks, squeeze back, reshape to 1-D, run a
ConvNeXt-and-attention time-context block at the reduced rate, upsample and group-normalise;
then the final aggregation, a 1x1 head, attentive statistics pooling with global context, batch
norm and a linear layer to the embedding. `config` is the checkpoint's model_config.
"""
import math

import numpy as np
import torch
import torch.nn.functional as fn


def mel_matrix(bins, nfft=256, rate=16000, low=20.0, high=7600.0):
    """[bins, nfft] triangular filters, evenly spaced on the HTK mel scale, evaluated at
    linspace(0, rate / 2, nfft)."""
    mel = lambda f: 2595 * np.log10(1 + f / 700)  # noqa: E731
    hz = lambda m: 700 * (10 ** (m / 2595) - 1)  # noqa: E731
    points = hz(np.linspace(mel(low), mel(high), bins + 2))
    freqs = np.linspace(0, rate / 2, nfft)
    out = np.zeros((bins, nfft))
    for m in range(bins):
        lo, c, hi = points[m], points[m + 1], points[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        out[m] = np.maximum(0, np.minimum(up, down))
    return out


def front_end_buffers(bins):
    """The front end's state-dict buffers: pre-emphasis filter, STFT kernels, mel matrix."""
    n = np.arange(400)
    window = 0.54 - 0.46 * np.cos(2 * np.pi * n / 399)
    k = np.arange(256)[:, None]
    real = np.cos(2 * np.pi * k * n / 512) * window
    imag = np.sin(2 * np.pi * k * n / 512) * window
    return {"spec.torchfbank.1.flipped_filter": torch.tensor([[[-0.97, 1.0]]]),
            "spec.torchfbank.2.real_kernel_pt": torch.tensor(real[:, None, :]),
            "spec.torchfbank.2.image_kernel_pt": torch.tensor(imag[:, None, :]),
            "spec.torchfbank.2.melbanks_pt": torch.tensor(mel_matrix(bins)[:, :, None])}


def features(samples, buffers, hop):
    """[1, 1, F, T] log-mel features of a waveform [S] in [-1, 1]."""
    x = torch.as_tensor(samples)[None, None]
    x = (x - x.mean()) / (x.std(unbiased=False) + 1e-8)
    x = fn.pad(x, (1, 0), mode="reflect")
    x = fn.conv1d(x, buffers["spec.torchfbank.1.flipped_filter"].to(x.dtype))
    pad = hop // 2
    re = fn.conv1d(x, buffers["spec.torchfbank.2.real_kernel_pt"].to(x.dtype), stride=hop, padding=pad)
    im = fn.conv1d(x, buffers["spec.torchfbank.2.image_kernel_pt"].to(x.dtype), stride=hop, padding=pad)
    power = (re ** 2 + im ** 2).clamp(1e-8, 1e8)
    mel = fn.conv1d(power, buffers["spec.torchfbank.2.melbanks_pt"].to(x.dtype)).clamp(1e-8, 1e8)
    logmel = torch.log(mel + 1e-8)
    return (logmel - logmel.mean(dim=-1, keepdim=True))[:, None]


class ChannelNorm(torch.nn.Module):
    """Layer norm over the channel axis (1) of [B, C, ...]."""

    def __init__(self, c, eps=1e-6):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.ones(c))
        self.bias = torch.nn.Parameter(torch.zeros(c))
        self.eps = eps

    def forward(self, x):
        mean = x.mean(1, keepdim=True)
        var = ((x - mean) ** 2).mean(1, keepdim=True)
        shape = [1, -1] + [1] * (x.dim() - 2)
        return (x - mean) / torch.sqrt(var + self.eps) * self.weight.view(shape) + self.bias.view(shape)


def to1d(x):
    b, c, f, t = x.shape
    return x.permute(0, 2, 1, 3).reshape(b, f * c, t)


def to2d(x, f, c):
    b, _, t = x.shape
    return x.reshape(b, f, c, t).permute(0, 2, 1, 3)


class Aggregate(torch.nn.Module):
    """Per-channel softmax over N stored maps."""

    def __init__(self, n, width):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1, n, width, 1))

    def forward(self, maps):
        a = torch.softmax(self.w, dim=1)
        return sum(a[:, i] * m for i, m in enumerate(maps))


class Block2d(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(c, c, 3, padding=1, groups=c, bias=False)
        self.conv1pw = torch.nn.Conv2d(c, c, 1)
        self.bn1 = torch.nn.BatchNorm2d(c)
        self.conv2 = torch.nn.Conv2d(c, c, 3, padding=1, groups=c, bias=False)
        self.conv2pw = torch.nn.Conv2d(c, c, 1)
        self.bn2 = torch.nn.BatchNorm2d(c)

    def forward(self, x):
        y = self.bn1(torch.relu(self.conv1pw(self.conv1(x))))
        y = self.bn2(self.conv2pw(self.conv2(y)))
        return torch.relu(x + y)


class ResWrap(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv_block = Block2d(c)

    def forward(self, x):
        return self.conv_block(x)


class ConvNeXt1d(torch.nn.Module):
    def __init__(self, c, k):
        super().__init__()
        self.dwconvs = torch.nn.ModuleList([torch.nn.Conv1d(c, c, k, padding=k // 2, groups=c)])
        self.norm = torch.nn.BatchNorm1d(c)
        self.pwconv1 = torch.nn.Conv1d(c, c, 1)

    def forward(self, x):
        return x + self.pwconv1(fn.gelu(self.norm(self.dwconvs[0](x))))


class Attention(torch.nn.Module):
    def __init__(self, c, heads):
        super().__init__()
        self.heads = heads
        self.q_proj, self.k_proj, self.v_proj, self.out_proj = (torch.nn.Linear(c, c) for _ in range(4))

    def forward(self, x):  # [B, T, C]
        b, t, c = x.shape
        split = lambda y: y.reshape(b, t, self.heads, c // self.heads).transpose(1, 2)  # noqa: E731
        q = split(self.q_proj(x)) * (c // self.heads) ** -0.5
        k, v = split(self.k_proj(x)), split(self.v_proj(x))
        a = torch.softmax(q @ k.transpose(-1, -2), dim=-1) @ v
        return self.out_proj(a.transpose(1, 2).reshape(b, t, c))


class FeedForward(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.intermediate_dense = torch.nn.Linear(c, c)
        self.output_dense = torch.nn.Linear(c, c)

    def forward(self, x):
        return self.output_dense(fn.gelu(self.intermediate_dense(x), approximate="tanh"))


class TransformerLayer(torch.nn.Module):
    def __init__(self, c, heads=4):
        super().__init__()
        self.attention = Attention(c, heads)
        self.layer_norm = torch.nn.LayerNorm(c, eps=1e-6)
        self.feed_forward = FeedForward(c)
        self.final_layer_norm = torch.nn.LayerNorm(c, eps=1e-6)

    def forward(self, x):  # [B, C, T]
        h = x.transpose(1, 2)
        h = self.layer_norm(h + self.attention(h))
        h = self.final_layer_norm(h + self.feed_forward(h))
        return h.transpose(1, 2)


class TimeContext(torch.nn.Module):
    def __init__(self, width, hidden, kernels):
        super().__init__()
        self.red_dim_conv = torch.nn.Sequential(torch.nn.Conv1d(width, hidden, 1), ChannelNorm(hidden))
        self.tcm = torch.nn.Sequential(*[ConvNeXt1d(hidden, k) for k in kernels], TransformerLayer(hidden))
        self.exp_dim_conv = torch.nn.Conv1d(hidden, width, 1)

    def forward(self, x):
        return x + self.exp_dim_conv(self.tcm(self.red_dim_conv(x)))


class Identity(torch.nn.Module):
    def forward(self, x):
        return x


def stage_geometry(config):
    """Per stage: (sf, cumulative time stride, blocks, c_in, f_in, c', squeeze width or None, hC, kernels)."""
    width, c, f, cum, out = config["C"] * config["F"], config["C"], config["F"], 1, []
    for (sf, st), blocks, exp, kernels, red in config["stages_setup"]:
        cum *= st
        wide = int(sf * c * exp)
        out.append((sf, cum, blocks, c, f, wide, None if wide == sf * c else sf * c, width // red, kernels))
        c, f = sf * c, f // sf
    return out, c, f


class Stage(torch.nn.Module):
    def __init__(self, index, width, groups, g):
        super().__init__()
        sf, stt, blocks, c, f, wide, squeeze, hidden, kernels = g
        self.f, self.c, self.stt = f, c, stt
        mods = [Aggregate(index + 1, width), Identity(),
                torch.nn.Conv2d(c, wide, (sf, stt), stride=(sf, stt), groups=math.gcd(c, wide))]
        mods += [ResWrap(wide) for _ in range(blocks)]
        if squeeze:
            mods.append(torch.nn.Sequential(torch.nn.Conv2d(wide, squeeze, 1), torch.nn.BatchNorm2d(squeeze, eps=1e-6)))
        mods += [Identity(), TimeContext(width, hidden, kernels), Identity(), torch.nn.GroupNorm(groups, width)]
        self.mods = mods
        for i, m in enumerate(mods):
            self.add_module(str(i), m)

    def forward(self, maps):
        mods = self.mods
        x = to2d(mods[0](maps), self.f, self.c)
        for m in mods[2:-4]:
            x = m(x)
        x = mods[-3](to1d(x))
        x = x.repeat_interleave(self.stt, dim=-1)
        return mods[-1](x)


class ReDimNet2(torch.nn.Module):
    def __init__(self, config, bottleneck=128):
        super().__init__()
        self.config = config
        geometry, c_end, f_end = stage_geometry(config)
        width = config["C"] * config["F"]
        self.stem = torch.nn.Sequential(torch.nn.Conv2d(1, config["C"], 3, padding=1), ChannelNorm(config["C"]))
        self.stem_gnorm = torch.nn.GroupNorm(config["C"], width)
        self.stages = []
        for i, g in enumerate(geometry):
            s = Stage(i, width, config["C"], g)
            self.add_module(f"stage{i}", s)
            self.stages.append(s)
        self.fin_wght1d = Aggregate(len(geometry) + 1, width)
        self.f_end, self.c_end = f_end, c_end
        self.stride = math.prod(st for (_, st), *_ in config["stages_setup"])
        out = config["out_channels"]
        self.head = torch.nn.Conv2d(c_end, out, 1)
        d = out * f_end
        self.pool = torch.nn.Module()
        self.pool.linear1 = torch.nn.Conv1d(3 * d, bottleneck, 1)
        self.pool.linear2 = torch.nn.Conv1d(bottleneck, d, 1)
        self.bn = torch.nn.BatchNorm1d(2 * d)
        self.linear = torch.nn.Linear(2 * d, config["embed_dim"])

    def taps(self, feats):
        """Every stage's output of [B, 1, F, T] features: stem, stage0.., head, the pooling's global
        spread, pool, embedding."""
        t = feats.shape[-1] // self.stride * self.stride
        x = feats[..., :t]
        out = {}
        maps = [self.stem_gnorm(to1d(self.stem(x)))]
        out["stem"] = maps[0]
        for i, s in enumerate(self.stages):
            maps.append(s(maps))
            out[f"stage{i}"] = maps[-1]
        h = self.head(to2d(self.fin_wght1d(maps), self.f_end, self.c_end))
        b, c, f, t = h.shape
        h = h.reshape(b, c * f, t)
        out["head"] = h
        mean = h.mean(-1, keepdim=True).expand_as(h)
        std = torch.sqrt(h.var(-1, keepdim=True) + 1e-7).expand_as(h)
        out["spread"] = std[..., 0]
        alpha = torch.softmax(self.pool.linear2(torch.tanh(self.pool.linear1(torch.cat([h, mean, std], 1)))), dim=-1)
        mu = (alpha * h).sum(-1)
        sigma = torch.sqrt(((alpha * h * h).sum(-1) - mu * mu).clamp(min=1e-7))
        out["pool"] = torch.cat([mu, sigma], 1)
        out["embedding"] = self.linear(self.bn(out["pool"]))
        return out

    def forward(self, feats):
        return self.taps(feats)["embedding"]


def seed_norms(model, generator):
    """Non-trivial batch- and layer-norm statistics and affines, so folding them is tested."""
    for m in model.modules():
        if isinstance(m, (torch.nn.BatchNorm1d, torch.nn.BatchNorm2d)):
            n = m.num_features
            m.running_mean.copy_(0.1 * torch.randn(n, generator=generator))
            m.running_var.copy_(0.5 + torch.rand(n, generator=generator))
            m.weight.data.copy_(1 + 0.1 * torch.randn(n, generator=generator))
            m.bias.data.copy_(0.1 * torch.randn(n, generator=generator))
        if isinstance(m, (ChannelNorm, torch.nn.LayerNorm, torch.nn.GroupNorm)):
            m.weight.data.copy_(1 + 0.1 * torch.randn(m.weight.shape, generator=generator))
            m.bias.data.copy_(0.1 * torch.randn(m.bias.shape, generator=generator))
        if isinstance(m, Aggregate):
            m.w.data.copy_(torch.randn(m.w.shape, generator=generator))


def config(F=72, C=64, stages=None, out_channels=224, embed_dim=192):
    """A model_config in the published layout (defaults: the B6 geometry)."""
    stages = stages or [[[1, 1], 3, 3, [7, 19, 31, 59], 64], [[2, 1], 4, 2, [7, 19, 31, 59], 64],
                        [[1, 2], 5, 2, [7, 19, 31, 59], 48], [[2, 1], 5, 1, [7, 19, 31, 59], 48],
                        [[1, 2], 4, 0.75, [7, 19, 31, 59], 32], [[2, 1], 3, 0.5, [7, 19, 31, 59], 24]]
    return {"F": F, "C": C, "block_1d_type": "conv+att", "block_2d_type": "basic_resnet", "causal": "none",
            "compress_tconvs": True, "fm_weigthing_type": "NC", "group_divisor": 1, "dual_agg": False, "agg_gnorm": True,
            "out_channels": out_channels, "return_2d_output": True, "use_freq_pos_enc": False, "spec_in_channels": 1,
            "feat_type": "tf", "hop_length": 160,
            "spec_params": {"do_preemph": True, "norm_signal": True, "do_spec_aug": False},
            "pooling_func": "ASTP", "global_context_att": True, "embed_dim": embed_dim, "emb_bn": False, "stages_setup": stages}


def state_dict(model):
    """The checkpoint's tensors: the front-end buffers, then the network's, without num_batches_tracked."""
    out = {n: v for n, v in front_end_buffers(model.config["F"]).items()}
    out.update({n: v for n, v in model.state_dict().items() if not n.endswith("num_batches_tracked")})
    return out
