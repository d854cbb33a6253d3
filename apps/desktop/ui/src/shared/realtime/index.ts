export * from './events';
export * from './client';
export * from './start';
export { prewarmRealtimeModel, type WarmupOptions } from './warmup';
export * from './captions';
export { RemoteRealtimeSocket, remoteSocketFactory, type RemoteRealtimeRoute } from './remoteSocket';
