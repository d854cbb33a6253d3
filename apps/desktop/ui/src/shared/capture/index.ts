export * from './errors';
export { frameOf, shellCaptureRuntime, type CaptureOptions, type CaptureRuntime } from './transport';
export * from './clients';
export * from './session';
export * from './ownership';
export * from './devices';
export * from './recordings';
