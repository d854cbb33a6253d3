export * from './daemonClient';
export * from './health';
export * from './describeError';
export * from './models';
export { getJson, sendJson } from './jsonRequests';
export * from './voiceId';
export * from './voiceIdLibrary';
export * from './voiceIdWav';
