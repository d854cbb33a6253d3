import type { hotwords as english } from '../en/hotwords';

export const hotwords: Record<keyof typeof english, string> = {
  "hotwords.title": "热词",
  "hotwords.subtitle": "添加模型可能听错的人名、产品术语和行业用语。",
  "hotwords.loading": "正在加载已保存的热词…",
  "hotwords.saving": "正在保存热词…",
  "hotwords.placeholder": "输入词语或短语后按回车…",
  "hotwords.emptyTitle": "暂无热词",
  "hotwords.emptyHint": "添加模型可能听错的人名、产品术语或行业用语。",
  "hotwords.ready.one": "已就绪 {count} 个词",
  "hotwords.ready.other": "已就绪 {count} 个词",
  "hotwords.clearAll": "全部清除",
  "hotwords.clearConfirmTitle": "要清除全部热词吗？",
  "hotwords.clearConfirmBody": "这会从本机移除全部 {count} 个热词，已导出的文件不受影响。",
  "hotwords.import": "导入",
  "hotwords.export": "导出",
  "hotwords.importHint": "纯文本，每行一个词语或短语。",
  "hotwords.importFailed": "无法读取该文件。",
  "hotwords.exportFailed": "无法写入该文件。",
  "hotwords.saveFailed": "无法保存热词。",
  "hotwords.noteUnsupported": "当前模型不支持热词，识别时会跳过。你的列表已保存，切换到支持热词的模型后即可生效。",
  "hotwords.noteSupported": "文件转写和实时字幕会自动应用你的热词，所有内容都保留在本机。",
};
