/// <reference types="node" />
import { EventEmitter } from 'events';

/** Options of {@link open}. */
export interface HostOptions {
  /**
   * Use the bundled simulator SDK instead of the vendor's, with keys as files
   * in this folder: a file named `E` is a key in drive E:, its UTF-8 content
   * the key's data. The folder must exist.
   */
  simulator?: string;
  /**
   * Extra environment variables for the host process. On Windows a name
   * replaces the inherited one whatever its case (`PATH` replaces `Path`).
   */
  env?: Record<string, string | undefined>;
  /**
   * Start the host again, with a growing back-off, when it ends unexpectedly
   * (a vendor library that crashed); each restart emits `'restart'`. The
   * back-off starts again once a host has stayed up for 30 s.
   * Default `false`.
   */
  restart?: boolean;
  /**
   * The Node.js program that runs the host process. On Windows it must be a
   * 32-bit x86 node.exe: a 64-bit app reaches it through a relay. Without
   * it: `USBKEY_NODE`, then this runtime where it is 32-bit (or the system
   * is not Windows), then the copy that `npx usbkey install-node` puts in
   * `%LOCALAPPDATA%\usbkey-addon\node\<version>`.
   */
  node?: string;
  /**
   * Milliseconds from the host process's start until its init has run;
   * then it is taken as hung: `ready` rejects with `ERR_USBKEY_HOST_TIMEOUT`,
   * the process is ended, and restarted with `restart: true`. Default 60000.
   */
  initTimeout?: number;
  /**
   * Milliseconds that a call waits for its answer once init has run; then
   * the same as for `initTimeout`. Default 10000.
   */
  callTimeout?: number;
}

/** A connection-state event of the SDK, as its trace line shows it. */
export interface ConnectionEvent {
  /** The drive name, such as `E:\`. */
  drive: string;
  /** `true` when a key arrived, `false` when one left. */
  present: boolean;
}

/** The codes of the host's errors. */
export type HostErrorCode =
  /**
   * The simulator folder does not exist or is no folder, or the package's own
   * simulator folder holds the search path's separator (`folder`).
   */
  | 'ERR_USBKEY_SIMULATOR_DIR'
  /** The simulator library is not built (`file`). */
  | 'ERR_USBKEY_SIMULATOR_NOT_BUILT'
  /** init could not load the SDK library (`systemCode`, `reason`). */
  | 'ERR_USBKEY_SDK_NOT_LOADED'
  /** A library was loaded as the SDK but has no InitSDK (`file`). */
  | 'ERR_USBKEY_SDK_INCOMPLETE'
  /** The addon itself could not be loaded in the host process. */
  | 'ERR_USBKEY_ADDON_NOT_LOADED'
  /** The host process said nothing within 10 s of its start; restarted with `restart: true`. */
  | 'ERR_USBKEY_HOST_NO_CHANNEL'
  /** The host process missed `initTimeout` or `callTimeout` and was ended (`timeout`, `ms`). */
  | 'ERR_USBKEY_HOST_TIMEOUT'
  /** The host process could not be started (`cause`, such as spawn EMFILE). */
  | 'ERR_USBKEY_HOST_NOT_STARTED'
  /** The host process ended unexpectedly (`exitCode`, `signal`). */
  | 'ERR_USBKEY_HOST_EXITED'
  /** A call after {@link UsbKeyHost.close}, or a `ready` that had not settled before it. */
  | 'ERR_USBKEY_HOST_CLOSED'
  /** No 32-bit node.exe was found to run the host process in (`searched`). */
  | 'ERR_USBKEY_NODE_NOT_FOUND'
  /** The node.exe named is not a 32-bit x86 Windows program (`file`, `arch`). */
  | 'ERR_USBKEY_NODE_ARCH';

/** An error of the host, with one of the codes above. */
export interface HostError extends Error {
  code: HostErrorCode;
  /** With `ERR_USBKEY_SDK_NOT_LOADED`: the system's error code of the load. */
  systemCode?: number;
  /** With `ERR_USBKEY_SDK_NOT_LOADED`: the loader's own reason, where it gives one (Linux). */
  reason?: string;
  /**
   * With `ERR_USBKEY_SDK_INCOMPLETE` (where known) and `ERR_USBKEY_SIMULATOR_NOT_BUILT`: the library;
   * with `ERR_USBKEY_NODE_ARCH`: the program.
   */
  file?: string;
  /**
   * With `ERR_USBKEY_NODE_ARCH`: the machine that the program's PE header names, in
   * `process.arch`'s names (`'x64'`, `'arm64'`, or `'machine 0x…'`), or null for a file
   * that is no Windows program.
   */
  arch?: string | null;
  /** With `ERR_USBKEY_NODE_NOT_FOUND`: each place looked at, and what was there. */
  searched?: string[];
  /** With `ERR_USBKEY_SIMULATOR_DIR`: the folder, resolved (`''` for an empty string). */
  folder?: string;
  /** With `ERR_USBKEY_HOST_TIMEOUT`: the option whose limit ran out. */
  timeout?: 'initTimeout' | 'callTimeout';
  /** With `ERR_USBKEY_HOST_TIMEOUT`: that limit, in milliseconds. */
  ms?: number;
  /** With `ERR_USBKEY_HOST_EXITED`: the host's exit code, or null. */
  exitCode?: number | null;
  /** With `ERR_USBKEY_HOST_EXITED`: the signal that ended the host, or null. */
  signal?: NodeJS.Signals | null;
  /** With `ERR_USBKEY_HOST_NOT_STARTED`, and `ERR_USBKEY_HOST_EXITED` after a failed send: the system's error. */
  cause?: unknown;
}

/** The host's events and their listeners. */
export interface HostEvents {
  /** The key data changed; `''` when it was emptied. A quick A, '', A may come as no event. */
  change: (text: string) => void;
  /** Each connection-state event of the SDK, none lost. */
  connection: (event: ConnectionEvent) => void;
  /**
   * Each trace line of the addon, control bytes of SDK text written as `\xHH`.
   * Text that the SDK itself writes to stdout comes as lines of its own.
   */
  trace: (line: string) => void;
  /**
   * The host failed (`ERR_USBKEY_HOST_EXITED`, `ERR_USBKEY_HOST_NOT_STARTED`,
   * `ERR_USBKEY_HOST_NO_CHANNEL`, `ERR_USBKEY_HOST_TIMEOUT`). Without a
   * listener nothing is thrown; calls reject with the error instead.
   */
  error: (error: HostError) => void;
  /** The host was started again after it failed (with `restart: true`). */
  restart: () => void;
  /** Something worth knowing, such as another SDK loaded in place of the simulator. */
  warning: (message: string) => void;
}

/** The addon running in a host process of its own. */
export interface UsbKeyHost extends EventEmitter {
  /**
   * Settles when init has run in the host (after a restart: in the restarted
   * host). Rejects with a {@link HostError}: the SDK did not load, the
   * simulator folder is wrong, the host could not start, and so on.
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
  /**
   * The host no longer keeps the event loop alive; its events still come
   * while something else does. A call in flight keeps it alive until it settles.
   */
  unref(): this;
  /** Undoes {@link unref}. */
  ref(): this;

  on<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  once<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  off<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  addListener<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  removeListener<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  prependListener<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
  prependOnceListener<E extends keyof HostEvents>(event: E, listener: HostEvents[E]): this;
}

/**
 * Starts the addon in a host process and returns its handle at once. A wrong
 * option throws a `TypeError` whose `code` is `ERR_INVALID_ARG_TYPE` or
 * `ERR_INVALID_ARG_VALUE`, naming the option; every other failure comes
 * through `ready`.
 */
export function open(options?: HostOptions): UsbKeyHost;
