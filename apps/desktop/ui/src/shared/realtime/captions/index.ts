export * from './state';
export * from './views';
export * from './speakers';
export { cleanCaptionText, containsCjk, joinCaptionTexts, floatTokensOf, joinsTight, setSegmentationLocale, countWords } from './text';
