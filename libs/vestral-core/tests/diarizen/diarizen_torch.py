"""A torch model of the DiariZen segmentation network written from the architecture note.

torchaudio's wav2vec2 components give the convolutional extractor (layer-norm mode), the feature
projection and the positional convolution; the WavLM layers with their gated relative position bias
are written here; the conformer is torchaudio's Conformer, its weights mapped from the published
names. `state_dict_published` gives the published checkpoint names.
"""
import math

import torch
from torch import nn
from torchaudio.models import Conformer
from torchaudio.models.wav2vec2 import components


def bucket(offset, buckets, max_distance):
    """The bidirectional bucket of key index - query index."""
    half = buckets // 2
    exact = half // 2
    base = half if offset > 0 else 0
    distance = abs(offset)
    if distance < exact:
        return base + distance
    spread = math.log(distance / exact) / math.log(max_distance / exact) * (half - exact)
    return base + min(exact + int(spread), half - 1)


def relative_bias(table, frames, buckets, max_distance):
    """The ungated bias [heads, T, T] (query, key) of the bucket table [buckets, heads]."""
    # The bucket depends on the offset alone: one per offset, not one per pair.
    by_offset = torch.tensor([bucket(d, buckets, max_distance) for d in range(1 - frames, frames)])
    steps = torch.arange(frames)
    index = by_offset[steps[None, :] - steps[:, None] + frames - 1]
    return table[index].permute(2, 0, 1)


class GatedAttention(nn.Module):
    """Self-attention over the kept heads with the gated relative position bias."""

    def __init__(self, cfg, kept, gate_width, with_table):
        super().__init__()
        hidden, width = cfg["hidden_size"], len(kept) * cfg["head_dim"]
        self.cfg, self.kept, self.gate_width = cfg, kept, gate_width
        self.q_proj = nn.Linear(hidden, width)
        self.k_proj = nn.Linear(hidden, width)
        self.v_proj = nn.Linear(hidden, width)
        self.out_proj = nn.Linear(width, hidden)
        self.gru_rel_pos_const = nn.Parameter(torch.ones(1, cfg["total_heads"], 1, 1))
        self.gru_rel_pos_linear = nn.Linear(cfg["head_dim"], gate_width)
        if with_table:
            self.rel_attn_embed = nn.Embedding(cfg["relative_position_buckets"], cfg["total_heads"])

    def forward(self, x, bias):
        b, t, _ = x.shape
        heads, dim = self.cfg["total_heads"], self.cfg["head_dim"]
        # The gate reads the layer's normalised input split into all heads, pruned ones included.
        g = self.gru_rel_pos_linear(x.view(b, t, heads, dim).transpose(1, 2))
        g = torch.sigmoid(g.view(b, heads, t, 2, self.gate_width // 2).sum(-1))
        gate = g[..., 0:1] * (g[..., 1:2] * self.gru_rel_pos_const - 1.0) + 2.0
        gated = (gate * bias[None])[:, self.kept]
        k_heads = len(self.kept)
        split = lambda y: y.view(b, t, k_heads, dim).transpose(1, 2)
        q, k, v = split(self.q_proj(x)) / math.sqrt(dim), split(self.k_proj(x)), split(self.v_proj(x))
        scores = q @ k.transpose(-1, -2) + gated
        probs = torch.softmax(scores - scores.amax(-1, keepdim=True), dim=-1)
        return self.out_proj((probs @ v).transpose(1, 2).reshape(b, t, k_heads * dim))


class FeedForward(nn.Module):
    def __init__(self, hidden, width):
        super().__init__()
        self.intermediate_dense = nn.Linear(hidden, width)
        self.output_dense = nn.Linear(width, hidden)

    def forward(self, x):
        return self.output_dense(nn.functional.gelu(self.intermediate_dense(x)))


class EncoderLayer(nn.Module):
    """Pre-LN: x + attn(LN(x)) when the layer keeps attention, then x + ffn(LN(x))."""

    def __init__(self, cfg, index, gate_width):
        super().__init__()
        kept = cfg["remaining_heads"][index]
        self.attention = GatedAttention(cfg, kept, gate_width, index == 0) if kept else None
        self.layer_norm = nn.LayerNorm(cfg["hidden_size"])
        self.feed_forward = FeedForward(cfg["hidden_size"], cfg["ffn_dims"][index])
        self.final_layer_norm = nn.LayerNorm(cfg["hidden_size"])

    def forward(self, x, bias):
        if self.attention is not None:
            x = x + self.attention(self.layer_norm(x), bias)
        return x + self.feed_forward(self.final_layer_norm(x))


class Transformer(nn.Module):
    def __init__(self, cfg, pos_kernel, pos_groups, gate_width):
        super().__init__()
        self.pos_conv_embed = components.ConvolutionalPositionalEmbedding(cfg["hidden_size"], pos_kernel, pos_groups)
        self.layer_norm = nn.LayerNorm(cfg["hidden_size"])  # applied after the last layer only: never here
        self.layers = nn.ModuleList(EncoderLayer(cfg, i, gate_width) for i in range(len(cfg["ffn_dims"])))


class Encoder(nn.Module):
    def __init__(self, cfg, pos_kernel, pos_groups, gate_width):
        super().__init__()
        self.feature_projection = components.FeatureProjection(cfg["conv_channels"][-1], cfg["hidden_size"], 0.0)
        self.transformer = Transformer(cfg, pos_kernel, pos_groups, gate_width)


class WavLM(nn.Module):
    def __init__(self, cfg, pos_kernel=128, pos_groups=16, gate_width=8):
        super().__init__()
        self.cfg = cfg
        blocks, width = [], 1
        for out, k, s in zip(cfg["conv_channels"], cfg["conv_kernels"], cfg["conv_strides"]):
            blocks.append(components.ConvLayerBlock(width, out, k, s, bias=False, layer_norm=components.LayerNorm(out)))
            width = out
        self.feature_extractor = components.FeatureExtractor(nn.ModuleList(blocks))
        self.feature_extractor.dummy_weight = nn.Parameter(torch.ones(width))
        self.encoder = Encoder(cfg, pos_kernel, pos_groups, gate_width)

    def hidden_states(self, waveform, taps):
        """The encoder's input and every layer's output, [B, T, H] each."""
        x = nn.functional.layer_norm(waveform, waveform.shape[-1:])
        features, _ = self.feature_extractor(x, None)
        features = features * self.feature_extractor.dummy_weight
        taps["features"] = features
        x = self.encoder.feature_projection(features)
        x = x + self.encoder.transformer.pos_conv_embed(x)
        cfg, layers = self.cfg, self.encoder.transformer.layers
        bias = None
        if layers[0].attention is not None:
            bias = relative_bias(layers[0].attention.rel_attn_embed.weight, x.shape[1], cfg["relative_position_buckets"],
                                 cfg["relative_position_max_distance"])
        states = [x]
        for layer in layers:
            x = layer(x, bias)
            states.append(x)
        return states


class DiariZen(nn.Module):
    def __init__(self, cfg, conformer_layers=4, width=256, ffn=1024, kernel=31, classes=16, **wavlm):
        super().__init__()
        self.wavlm_model = WavLM(cfg, **wavlm)
        self.weight_sum = nn.Linear(len(cfg["ffn_dims"]) + 1, 1, bias=False)
        self.proj = nn.Linear(cfg["hidden_size"], width)
        self.lnorm = nn.LayerNorm(width)
        self.conformer = Conformer(width, 4, ffn, conformer_layers, kernel)
        self.classifier = nn.Linear(width, classes)

    def forward(self, waveform, taps):
        states = self.wavlm_model.hidden_states(waveform, taps)
        taps["hidden"] = states
        x = self.weight_sum(torch.stack(states, dim=-1)).squeeze(-1)
        taps["combined"] = x
        x = self.lnorm(self.proj(x))
        taps["projected"] = x
        lengths = torch.full((x.shape[0],), x.shape[1])
        taps["conformer"] = []
        x = x.transpose(0, 1)  # torchaudio's layers run time-major
        for layer in self.conformer.conformer_layers:
            x = layer(x, None)
            taps["conformer"].append(x.transpose(0, 1))
        del lengths
        return torch.log_softmax(self.classifier(x.transpose(0, 1)), dim=-1)


# The published conformer names and torchaudio's.
CONFORMER_NAMES = [
    ("ffn1.ln_norm", "ffn1.sequential.0"), ("ffn1.w_1", "ffn1.sequential.1"), ("ffn1.w_2", "ffn1.sequential.4"),
    ("mha.ln_norm", "self_attn_layer_norm"), ("mha.mha.linearO", "self_attn.out_proj"),
    ("conv.ln_norm", "conv_module.layer_norm"), ("conv.pointwise_conv1", "conv_module.sequential.0"),
    ("conv.depthwise_conv", "conv_module.sequential.2"), ("conv.bn_norm", "conv_module.sequential.3"),
    ("conv.pointwise_conv2", "conv_module.sequential.5"),
    ("ffn2.ln_norm", "ffn2.sequential.0"), ("ffn2.w_1", "ffn2.sequential.1"), ("ffn2.w_2", "ffn2.sequential.4"),
    ("ln_norm", "final_layer_norm"),
]


def state_dict_published(model, weight_norm="weight_g"):
    """The model's weights under the published checkpoint names; the positional weight-norm pair
    spelled as `weight_g`/`weight_v` or as the parametrization's `original0`/`original1`."""
    out = {}
    for name, value in model.state_dict().items():
        if name.startswith("conformer."):
            continue
        if ".pos_conv_embed.conv.weight_" in name and weight_norm != "weight_g":
            name = name.replace("weight_g", "parametrizations.weight.original0").replace("weight_v", "parametrizations.weight.original1")
        out[name] = value
    for i, layer in enumerate(model.conformer.conformer_layers):
        ours = layer.state_dict()
        prefix = "conformer.conformer_layer.%d." % i
        for published, theirs in CONFORMER_NAMES:
            for key, value in ours.items():
                if key.startswith(theirs + "."):
                    out[prefix + published + key[len(theirs):]] = value
        q, k, v = ours["self_attn.in_proj_weight"].chunk(3)
        qb, kb, vb = ours["self_attn.in_proj_bias"].chunk(3)
        for letter, w, b in (("Q", q, qb), ("K", k, kb), ("V", v, vb)):
            out[prefix + "mha.mha.linear%s.weight" % letter] = w
            out[prefix + "mha.mha.linear%s.bias" % letter] = b
    return out


def seeded(model, seed):
    """Every parameter and batch-norm statistic drawn from a seeded generator at a scale that keeps
    the activations in range."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("weight_g"):
                p.copy_(1.0 + 0.2 * torch.rand(p.shape, generator=g))
            elif p.dim() == 1 and ("norm" in name or "layer_norm" in name) and name.endswith("weight"):
                p.copy_(0.8 + 0.4 * torch.rand(p.shape, generator=g))
            elif p.dim() == 1:
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("gru_rel_pos_const"):
                p.copy_(0.5 + torch.rand(p.shape, generator=g))
            elif name.endswith("rel_attn_embed.weight"):
                p.copy_(torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel()
                p.copy_(torch.randn(p.shape, generator=g) / math.sqrt(fan_in))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.1 * torch.randn(b.shape, generator=g))
            elif name.endswith("running_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=g))
        model.weight_sum.weight.copy_(torch.randn(model.weight_sum.weight.shape, generator=g) / model.weight_sum.weight.shape[1])
    return model.eval()
