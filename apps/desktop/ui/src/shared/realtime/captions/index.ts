export * from './state';
export * from './views';
export * from './speakers';
export { containsCjk, joinCaptionTexts, floatTokensOf, joinsTight, setSegmentationLocale, TextJoin, countWords } from './text';
