export { invoke, invokeOrEmpty, Channel, type ChannelMessage, type InvokeArgs } from './invoke';
export { listen, subscribe, emitTo, type ShellEvent, type EventHandler, type Unlisten } from './events';
export { shellWindow, dialog, fs, opener, deepLink, assetUrl, type FileFilter, type FileStatus, type Position } from './facilities';
export { shellFetch } from './http';
export { checkReply, invokeReply, isCount, orNull } from './reply';
export { shellBridgePresent } from './transport';
