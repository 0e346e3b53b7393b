// The page's only link to the desktop host. Views and shared modules import from here; nothing
// else touches window.__VORN_INTERNALS__.
export { errorText, isInHost, notInHostMessage, type VornInternals } from './internals';
export { invoke, type InvokeArgs } from './core';
export { listen, once, emit, emitTo, type HostTarget, type HostEvent, type EventHandler, type ListenOptions, type UnlistenFn } from './event';
export { getCurrentWindow, getAllWindows, LogicalPosition, PhysicalPosition, type HostWindow } from './window';
export { load, Store, type StoreOptions } from './store';
export { open, type OpenDialogOptions } from './dialog';
export { openUrl, revealItemInDir } from './opener';
export { isPermissionGranted, requestPermission, sendNotification, type NotificationPermission } from './notification';
