import type { capture as english } from '../en/capture';

export const capture: Record<keyof typeof english, string> = {
  "mic.error.permissionDenied": "Vestral 没有麦克风访问权限。请在“系统设置 > 隐私与安全性 > 麦克风”中开启后重试。",
  "mic.error.deviceBusy": "麦克风正被 Vestral 的其他功能占用（听写、实时字幕或声纹识别录音）。请先停止该功能，再重试。",
  "mic.error.noDevice": "未找到麦克风。请连接输入设备，或在设置中选择其他麦克风。",
  "mic.error.noFrames": "麦克风没有传来任何音频。请确认选择了正确的输入设备且音量未静音，然后重试。",
  "mic.error.deviceDisconnected": "录音时麦克风已断开。请重新连接后重试。",
  "mic.error.formatUnsupported": "不支持此麦克风的音频格式。请在设置中选择其他麦克风。",
  "mic.error.unsupported": "此设备不支持麦克风录音。",
  "mic.error.startFailed": "无法启动麦克风。请重试，或在设置中切换到其他输入设备。",
  "mic.error.stopFailed": "麦克风未能正常停止。本次录音已结束；如果下次录音失败，请重启 Vestral。",
  "mic.error.backendFailed": "麦克风录音失败。请重试，或在设置中切换到其他输入设备。",
  "capPanel.button": "模型设置",
  "capPanel.subtitle": "适用于转写、听写和实时字幕",
  "capPanel.noModel": "未设置默认模型",
  "capPanel.punctuationLabel": "自动标点",
  "capPanel.punctuationDesc": "为完成的转写稿添加标点和大小写",
  "capPanel.punctuationUnavailable": "暂无适用于此语言的标点包",
  "capPanel.punctuationInstallConfirm": "首次使用标点恢复需要额外下载一个小文件，现在下载吗？",
  "capPanel.punctuationInstallOffer": "{model} 不会自行添加标点。现在下载标点包，让完成的转写稿自动加上标点和大小写吗？",
  "capPanel.hotwordsUnsupportedNote": "当前模型不支持热词。",
};
