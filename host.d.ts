import { EventEmitter } from 'events';

/** Options of {@link open}. */
export interface HostOptions {
  /**
   * Use the bundled simulator SDK instead of the vendor's, with keys as files
   * in this folder: a file named `E` is a key in drive E:, its UTF-8 content
   * the key's data.
   */
  simulator?: string;
  /** Extra environment variables for the host process. */
  env?: Record<string, string | undefined>;
  /**
   * Start the host again, with a bounded back-off, when it ends unexpectedly
   * (a vendor library that crashed); each restart emits `'restart'`.
   * Default `false`.
   */
  restart?: boolean;
}

/** A connection-state event of the SDK, as its trace line shows it. */
export interface ConnectionEvent {
  /** The drive name, such as `E:\`. */
  drive: string;
  /** `true` when a key arrived, `false` when one left. */
  present: boolean;
}

/** An error of the host, with one of the codes below. */
export interface HostError extends Error {
  /**
   * `ERR_USBKEY_SDK_NOT_LOADED`: init could not load the SDK library.
   * `ERR_USBKEY_HOST_EXITED`: the host process ended unexpectedly.
   * `ERR_USBKEY_HOST_CLOSED`: a call after {@link UsbKeyHost.close}.
   * `ERR_USBKEY_ADDON_NOT_LOADED`: the addon itself could not be loaded.
   */
  code: 'ERR_USBKEY_SDK_NOT_LOADED' | 'ERR_USBKEY_HOST_EXITED' | 'ERR_USBKEY_HOST_CLOSED' |
    'ERR_USBKEY_ADDON_NOT_LOADED';
  /** With `ERR_USBKEY_SDK_NOT_LOADED`: the system's error code of the load. */
  systemCode?: number;
  /** With `ERR_USBKEY_HOST_EXITED`: the host's exit code, or null. */
  exitCode?: number | null;
  /** With `ERR_USBKEY_HOST_EXITED`: the signal that ended the host, or null. */
  signal?: NodeJS.Signals | null;
}

/** The addon running in a host process of its own. */
export interface UsbKeyHost extends EventEmitter {
  /**
   * Settles when init has run in the host (after a restart: in the restarted
   * host). Rejects with `ERR_USBKEY_SDK_NOT_LOADED` when the SDK did not load.
   */
  ready: Promise<void>;
  /** The host process's id, while it runs. */
  readonly pid: number | undefined;
  /** The key data now: `getUsbData()` in the host. */
  read(): Promise<string>;
  /** Empties the key data cache: `ClearCacheData()` in the host. */
  clear(): Promise<void>;
  /** Ends the host; resolves when it has exited. */
  close(): Promise<void>;

  /** The key data changed; `''` when it was emptied. Emitted once per change. */
  on(event: 'change', listener: (text: string) => void): this;
  /** Each connection-state event of the SDK. */
  on(event: 'connection', listener: (event: ConnectionEvent) => void): this;
  /** Each trace line of the addon, raw. */
  on(event: 'trace', listener: (line: string) => void): this;
  /**
   * The host ended unexpectedly (`ERR_USBKEY_HOST_EXITED`). Without a
   * listener nothing is thrown; calls reject with the error instead.
   */
  on(event: 'error', listener: (error: HostError) => void): this;
  /** The host was started again after it ended (with `restart: true`). */
  on(event: 'restart', listener: () => void): this;
  /** Something worth knowing, such as another SDK loaded in place of the simulator. */
  on(event: 'warning', listener: (message: string) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Starts the addon in a host process and returns its handle at once. */
export function open(options?: HostOptions): UsbKeyHost;
