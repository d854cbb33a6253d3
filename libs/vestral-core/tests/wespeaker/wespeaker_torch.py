"""An independent torch model of the WeSpeaker ResNet speaker embedder, for the test scripts.

Front end: torchaudio's Kaldi fbank (80 bins, 25 ms / 10 ms, Hamming, dither 0) of the waveform
times 32768, minus its mean over time. Network: conv 3x3 1->m with batch norm and ReLU, four stages
of basic residual blocks (widths m, 2m, 4m, 8m, strides 1, 2, 2, 2; a 1x1 convolution with batch norm
on the shortcut where the shape changes), the mean and unbiased standard deviation over time of the last stage's channel x frequency rows, and one linear layer.
"""
import torch
import torchaudio


def features(samples):
    """[T, 80] mean-normalised log filterbank of a float waveform in [-1, 1]."""
    wave = torch.as_tensor(samples)[None] * 32768
    fbank = torchaudio.compliance.kaldi.fbank(wave, num_mel_bins=80, frame_length=25, frame_shift=10, dither=0.0,
                                              window_type="hamming", use_energy=False, sample_frequency=16000)
    return fbank, fbank - fbank.mean(dim=0, keepdim=True)


class BasicBlock(torch.nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = torch.nn.BatchNorm2d(cout)
        self.conv2 = torch.nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = torch.nn.BatchNorm2d(cout)
        self.shortcut = torch.nn.Sequential()
        if stride != 1 or cin != cout:
            self.shortcut = torch.nn.Sequential(torch.nn.Conv2d(cin, cout, 1, stride, bias=False), torch.nn.BatchNorm2d(cout))

    def forward(self, x):
        out = torch.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        return torch.relu(out + self.shortcut(x))


class ResNet(torch.nn.Module):
    def __init__(self, blocks=(3, 4, 6, 3), m=32, feat_dim=80, embed_dim=256):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(1, m, 3, 1, 1, bias=False)
        self.bn1 = torch.nn.BatchNorm2d(m)
        widths, cin = [m, 2 * m, 4 * m, 8 * m], m
        for i, (n, w) in enumerate(zip(blocks, widths)):
            layer = []
            for j in range(n):
                layer.append(BasicBlock(cin, w, 1 if i == 0 or j > 0 else 2))
                cin = w
            setattr(self, f"layer{i + 1}", torch.nn.Sequential(*layer))
        self.seg_1 = torch.nn.Linear(2 * widths[-1] * (feat_dim // 8), embed_dim)

    def stages(self, feats):
        """Every stage's output of [B, T, 80] features: stem, layer1..4, pool, embedding."""
        x = feats.permute(0, 2, 1)[:, None]
        out = {"stem": torch.relu(self.bn1(self.conv1(x)))}
        x = out["stem"]
        for i in range(1, 5):
            x = getattr(self, f"layer{i}")(x)
            out[f"layer{i}"] = x
        flat = x.reshape(x.shape[0], -1, x.shape[-1])
        mean = flat.mean(dim=-1)
        std = torch.sqrt(flat.var(dim=-1, unbiased=True))
        out["pool"] = torch.cat([mean, std], dim=-1)
        out["embedding"] = self.seg_1(out["pool"])
        return out

    def forward(self, feats):
        return self.stages(feats)["embedding"]


def seed_batch_norms(model, generator):
    """Running statistics and affine values away from the identity, so that folding them shows."""
    for module in model.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            n = module.num_features
            module.running_mean.copy_(0.1 * torch.randn(n, generator=generator))
            module.running_var.copy_(0.5 + torch.rand(n, generator=generator))
            module.weight.data.copy_(0.8 + 0.4 * torch.rand(n, generator=generator))
            module.bias.data.copy_(0.1 * torch.randn(n, generator=generator))
