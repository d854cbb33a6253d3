export * from './model';
export * from './timestamps';
export * from './parse';
export * from './paragraphs';
export * from './exportContent';
export * from './exportName';
export * from './save';
