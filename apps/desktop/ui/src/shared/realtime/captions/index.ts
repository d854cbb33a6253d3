export * from './state';
export * from './views';
export * from './speakers';
export { containsCjk, joinCaptionTexts, floatTokensOf, joinsTight, joinTwo, setSegmentationLocale, countWords } from './text';
