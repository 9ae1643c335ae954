/**
 * Loads the USB key SDK (USBKeySDK.dll on Windows, libUSBKeySDK.so on Linux,
 * found by the system's library search order), registers for its key
 * arrive/leave events and reads a key that is already plugged in.
 *
 * Call it once at start-up; a further call repeats the whole start-up. It
 * never throws: failures are written to standard output as trace lines and
 * leave the cached key data as it was.
 */
export function init(): void;

/**
 * Returns the data of the key read most recently, as a string of at most
 * 99 bytes of UTF-8, or `""` when no key data is cached (before any key was
 * read, after a key left, or after {@link ClearCacheData}).
 *
 * Cheap enough to poll: it copies the cache and does not call the SDK.
 */
export function getUsbData(): string;

/** Forgets the cached key data; {@link getUsbData} returns `""` until a key is read again. */
export function ClearCacheData(): void;

/**
 * What `require('usbkey-addon')` throws on a worker thread: the addon
 * registers itself once per process, for the main thread. The host,
 * `require('usbkey-addon/host')`, works on a worker.
 */
export interface NotMainThreadError extends Error {
  code: 'ERR_USBKEY_NOT_MAIN_THREAD';
}
